// The JSON layer: a reader that turns nlohmann-json's SAX events into our own tree (keeping member
// order, repeated members, number kinds and end offsets) and a compact writer whose member order is
// the caller's. Error texts name what went wrong and where, never the text that was read.
#include "hollistern/json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hollistern::json {
namespace {

// One character as nlohmann's lexer keeps it. The lexer copies every character it reads into a
// vector of its own (for its error messages) that no allocator of ours reaches; a character that
// wipes itself when it goes leaves nothing of a secret in that vector's memory.
class WipedChar {
 public:
  WipedChar() = default;
  explicit WipedChar(unsigned char c) : c_(c) {}
  WipedChar(const WipedChar&) = default;
  WipedChar& operator=(const WipedChar&) = default;
  ~WipedChar() { *static_cast<volatile unsigned char*>(&c_) = 0; }
  explicit operator unsigned char() const { return c_; }
  explicit operator char() const { return static_cast<char>(c_); }
  bool operator==(const WipedChar&) const = default;

 private:
  unsigned char c_ = 0;
};

}  // namespace
}  // namespace hollistern::json

// What the lexer needs of a character type: an integer form with room for the end of input.
template <>
struct std::char_traits<hollistern::json::WipedChar> {
  using char_type = hollistern::json::WipedChar;
  using int_type = int;
  static constexpr int_type eof() noexcept { return -1; }
  static char_type to_char_type(int_type c) noexcept { return char_type(static_cast<unsigned char>(c)); }
  static int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
};

namespace hollistern::json {

static_assert(static_cast<std::size_t>(Kind::Object) == 7, "Kind follows the order of Value's variant");

namespace {

// The only characters allowed between tokens and after the value.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A UTF-8 byte order mark starts with this byte; nlohmann would skip a BOM silently, we refuse it.
constexpr char kByteOrderMarkLead = '\xEF';

// nlohmann's reader with its string buffer in secret memory: each string token is collected there
// and handed to the tree builder, which takes it over.
using WipingJson = nlohmann::basic_json<std::map, std::vector, SecretString>;

// ----------------------------------------------------------------------------------------------
// Reading

// What the lexer reads: the text followed by one blank that is not part of it. The lexer reads one
// character past every number and gives it back; the blank makes that true at the end of the text
// too, so a number's end is always one before the count. The blank cannot make bad text good: it
// only ever lands where a blank is allowed, inside an unterminated string or after a broken token.
// The feed the lexer reads from stands at a cursor it shares with the tree builder: every step
// forward is published there, and the builder may move it past a byte string it has read itself.
// The end of the input is a feed fixed at one place.
class CountingFeed {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = WipedChar;
  using difference_type = std::ptrdiff_t;
  using pointer = const WipedChar*;
  using reference = WipedChar;

  CountingFeed(std::string_view text, std::size_t* cursor) : text_(text.data()), size_(text.size()), cursor_(cursor) {}
  CountingFeed(std::string_view text, std::size_t fixed)
      : text_(text.data()), size_(text.size()), cursor_(nullptr), fixed_(fixed) {}

  WipedChar operator*() const {
    const std::size_t at = index();
    return WipedChar(static_cast<unsigned char>(at < size_ ? text_[at] : ' '));
  }
  CountingFeed& operator++() {
    ++*cursor_;
    return *this;
  }
  CountingFeed operator++(int) {
    CountingFeed before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingFeed& other) const { return index() == other.index(); }

 private:
  std::size_t index() const { return cursor_ != nullptr ? *cursor_ : fixed_; }

  const char* text_;
  std::size_t size_;
  std::size_t* cursor_;
  std::size_t fixed_ = 0;
};

// An array this long or longer that holds only the numbers 0 to 255 is kept as one byte buffer;
// shorter ones cost little as values.
constexpr std::size_t kMinPackedElements = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct ByteRun {
  SecretBytes bytes;
  std::size_t close = 0;  // index of the closing bracket
};

// The elements of the array whose contents start at `from` (just past its opening bracket), read
// straight into bytes, when it holds at least kMinPackedElements elements and every one is an
// integer 0 to 255 written as JSON writes it (no sign, fraction, exponent or leading zero), with
// blanks only around the numbers and commas. Anything else gives nothing and leaves the array to
// the lexer, which then reads it, and words any fault in it, as it reads every array.
std::optional<ByteRun> scan_byte_run(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t i = from;
  auto skip_blanks = [&] {
    while (i < n && is_blank(text[i])) ++i;
  };
  // The scan stops at the first character that belongs to no byte string, so no character of the
  // text is ever scanned by two arrays.
  ByteRun run;
  run.bytes.reserve(kMinPackedElements);
  for (;;) {
    skip_blanks();
    if (i >= n || !is_digit(text[i])) return std::nullopt;
    unsigned value = static_cast<unsigned>(text[i++] - '0');
    if (value != 0) {
      for (int more = 0; more < 2 && i < n && is_digit(text[i]); ++more) {
        value = value * 10 + static_cast<unsigned>(text[i++] - '0');
      }
    }
    if ((i < n && is_digit(text[i])) || value > 255) return std::nullopt;
    run.bytes.push_back(static_cast<std::uint8_t>(value));
    // Compact text: the comma comes straight after the number.
    if (i < n && text[i] == ',') {
      ++i;
      continue;
    }
    skip_blanks();
    if (i >= n) return std::nullopt;
    if (text[i] == ']') break;
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
  if (run.bytes.size() < kMinPackedElements) return std::nullopt;
  run.close = i;
  return run;
}

// The text of a syntax error, from nlohmann's report. nlohmann words a misplaced token as
// "syntax error while parsing <context> - unexpected <token>; expected <token>" and a malformed one
// as "... - <lexer's complaint>; last read: '<characters>'"; we keep our own short texts, which
// never repeat the characters read.
struct LexerComplaint {
  std::string_view prefix;
  std::string_view message;
};
constexpr std::array kLexerComplaints{
    LexerComplaint{"invalid string: ill-formed UTF-8 byte", "invalid unicode code point"},
    // A trailing surrogate with no leading one before it is worded as the bridge's peers word it.
    LexerComplaint{"invalid string: surrogate U+DC00..U+DFFF must follow", "lone leading surrogate in hex escape"},
    LexerComplaint{"invalid string: '\\u'", "invalid escape"},
    LexerComplaint{"invalid string: forbidden character after backslash", "invalid escape"},
    LexerComplaint{"invalid string: control character",
                   "control character (\\u0000-\\u001F) found while parsing a string"},
    LexerComplaint{"invalid string: missing closing quote", "EOF while parsing a string"},
    LexerComplaint{"invalid number", "invalid number"},
};

// nlohmann's complaint about a leading surrogate that no trailing one follows.
constexpr std::string_view kUnpairedLeadingSurrogate = "invalid string: surrogate U+D800..U+DBFF";

struct MisplacedToken {
  std::string_view context;
  std::string_view message;
};
constexpr std::array kMisplacedTokens{
    MisplacedToken{"value", "expected value"},          MisplacedToken{"object key", "key must be a string"},
    MisplacedToken{"object separator", "expected `:`"}, MisplacedToken{"object", "expected `,` or `}`"},
    MisplacedToken{"array", "expected `,` or `]`"},
};

// nlohmann's exception id for a number too large for a double.
constexpr int kNumberOverflowId = 406;

std::string_view between(std::string_view text, std::string_view after, std::string_view before) {
  std::size_t start = text.find(after);
  if (start == std::string_view::npos) return {};
  start += after.size();
  std::size_t end = text.find(before, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// nlohmann says "invalid literal" both for a broken true/false/null and for a character that can
// start no token at all; only the first is a bad literal. `failed` is the index of the character
// the lexer stopped at: a broken literal has a proper prefix of one right before it.
constexpr std::array<std::string_view, 3> kLiterals{"true", "false", "null"};
bool is_broken_literal(std::string_view text, std::size_t failed) {
  for (std::string_view literal : kLiterals) {
    for (std::size_t k = 1; k < literal.size() && k <= failed; ++k) {
      if (text.substr(failed - k, k) == literal.substr(0, k)) return true;
    }
  }
  return false;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A leading surrogate is refused either because no "\u" follows it or because the escape that does
// follow is no trailing surrogate; `position` counts the characters read, the failing one included.
std::string_view unpaired_surrogate_message(std::string_view text, std::size_t position) {
  constexpr std::size_t kEscape = 6;  // "\uXXXX"
  if (position >= kEscape && position <= text.size() && text.substr(position - kEscape, 2) == "\\u" &&
      std::all_of(text.begin() + static_cast<std::ptrdiff_t>(position - 4),
                  text.begin() + static_cast<std::ptrdiff_t>(position), is_hex_digit)) {
    return "lone leading surrogate in hex escape";
  }
  return "unexpected end of hex escape";
}

// A closing bracket where a value or key must come, right after a comma: "[1,]", {"a":1,}.
bool is_trailing_comma(std::string_view text, std::size_t position) {
  if (position == 0 || position > text.size()) return false;
  const char closing = text[position - 1];
  if (closing != ']' && closing != '}') return false;
  std::size_t i = position - 1;
  while (i > 0 && is_blank(text[i - 1])) --i;
  return i > 0 && text[i - 1] == ',';
}

// `position` counts the characters the lexer read, the failing one included; `open` names the
// innermost container still open ("an object", "a list"), or is empty. A position past the end of
// the text means the lexer read the blank added after it: the text ended too soon.
std::string syntax_message(const nlohmann::json::exception& e, std::string_view text, std::size_t position,
                           std::string_view open) {
  if (e.id == kNumberOverflowId) return "number out of range";
  const std::string_view what = e.what();
  const std::string_view context = between(what, "syntax error while parsing ", " - ");
  const std::string_view detail = between(what, " - ", "; last read: ");
  const bool past_end = position > text.size();

  // nlohmann also takes a NUL byte between tokens for the end; that is a token out of place.
  if (detail.starts_with("unexpected end of input") && past_end) {
    return fmt::format("EOF while parsing {}", open.empty() ? "a value" : open);
  }
  if (detail.starts_with("invalid string") && past_end) return "EOF while parsing a string";
  if (detail.starts_with(kUnpairedLeadingSurrogate)) return std::string(unpaired_surrogate_message(text, position));
  for (const auto& known : kLexerComplaints) {
    if (detail.starts_with(known.prefix)) return std::string(known.message);
  }
  if (detail.starts_with("invalid literal") && position > 0 && is_broken_literal(text, position - 1)) {
    return past_end ? "EOF while parsing a value" : "expected ident";
  }
  if ((context == "value" || context == "object key") && is_trailing_comma(text, position)) return "trailing comma";
  for (const auto& known : kMisplacedTokens) {
    if (context == known.context) return std::string(known.message);
  }
  return "syntax error";
}

// Receives nlohmann's SAX events and builds the tree with an explicit stack of open containers, so
// neither the parser nor the builder recurses on the input's nesting.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, std::size_t& consumed, const ParseOptions& options)
      : text_(text), consumed_(consumed), options_(options) {}

  bool null() { return add(Value(), consumed_); }
  bool boolean(bool b) { return add(Value::boolean(b), consumed_); }
  bool number_integer(std::int64_t n) { return add(Value::signed_integer(n), number_end()); }
  bool number_unsigned(std::uint64_t n) { return add(Value::unsigned_integer(n), number_end()); }
  // The number's text comes as the reader's string type (never used: the value is enough).
  template <class Text>
  bool number_float(double d, const Text& /*text*/) {
    return add(Value::floating(d), number_end());
  }
  bool string(SecretString& s) { return add(Value::string(std::move(s)), consumed_); }
  // Only binary formats produce these; JSON text never does.
  bool binary(WipingJson::binary_t& /*bytes*/) { return false; }

  bool start_object(std::size_t /*size*/) { return open(Value::object()); }
  // Member names are never secret.
  bool key(SecretString& name) {
    open_.back().key = std::string(name.view());
    open_.back().key_end = consumed_;
    if (open_.size() == 1 && options_.watcher != nullptr) {
      return check(options_.watcher->key(open_.back().key, consumed_));
    }
    return true;
  }
  bool end_object() { return close(); }
  // A byte string inside the outermost value is read here in one pass, and the lexer goes on at
  // its closing bracket. The outermost array is left to the lexer: a watcher looks at its first
  // element.
  bool start_array(std::size_t /*size*/) {
    if (!open(Value::array())) return false;
    if (open_.size() < 2) return true;
    if (auto run = scan_byte_run(text_, consumed_)) {
      open_.back().container = Value::byte_array(std::move(run->bytes));
      skipped_ += run->close - consumed_;
      consumed_ = run->close;
    }
    return true;
  }
  bool end_array() { return close(); }

  // `lexer_position` counts the characters the lexer read; those of byte strings read here are
  // added.
  bool parse_error(std::size_t lexer_position, const std::string& /*token*/, const nlohmann::json::exception& e) {
    const std::size_t position = lexer_position + skipped_;
    std::string_view container;
    if (!open_.empty()) container = open_.back().container.kind() == Kind::Object ? "an object" : "a list";
    error_.emplace(syntax_message(e, text_, position, container) + position_suffix(text_, position));
    return false;
  }

  // Set once the parser has stopped on bad input, a limit or the watcher's refusal.
  const std::optional<Error>& error() const { return error_; }
  Value take_root() { return std::move(root_); }

 private:
  struct Frame {
    Value container;
    std::string key;  // the member whose value comes next (objects only)
    std::size_t key_end = 0;
  };

  // The lexer has read the character after the number and given it back.
  std::size_t number_end() const { return consumed_ - 1; }

  bool check(Status watched) {
    if (watched) return true;
    error_.emplace(std::move(watched.error()));
    return false;
  }

  // Shows the watcher a value that starts at the outermost level or directly inside it: the root,
  // a member of the outermost object, or the first element of an outermost array.
  bool watch(const Value& v) {
    if (options_.watcher == nullptr) return true;
    if (open_.empty()) return check(options_.watcher->root(v));
    if (open_.size() != 1) return true;
    const Frame& top = open_.back();
    if (top.container.kind() == Kind::Array && !top.container.as_array().empty()) return true;
    return check(options_.watcher->value(v));
  }

  bool add(Value v, std::size_t end) {
    v.set_end_offset(end);
    if (!watch(v)) return false;
    return place(std::move(v));
  }

  bool place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = open_.back(); top.container.kind() == Kind::Array) {
      top.container.as_array().push_back(std::move(v));
    } else {
      top.container.as_object().push_back(Member{std::move(top.key), std::move(v), top.key_end});
    }
    return true;
  }

  bool open(Value container) {
    if (open_.size() == options_.max_depth) {
      error_.emplace("recursion limit exceeded" + position_suffix(text_, consumed_));
      return false;
    }
    container.set_end_offset(consumed_ - 1);  // at its opening bracket
    if (!watch(container)) return false;
    open_.push_back(Frame{std::move(container), {}, 0});
    return true;
  }

  // A finished container was shown to the watcher when it opened.
  bool close() {
    Value done = std::move(open_.back().container);
    open_.pop_back();
    done.set_end_offset(consumed_);
    return place(std::move(done));
  }

  std::string_view text_;
  std::size_t& consumed_;
  std::size_t skipped_ = 0;  // characters of byte strings read here, which the lexer never saw
  const ParseOptions& options_;
  std::vector<Frame> open_;
  Value root_;
  std::optional<Error> error_;
};

// ----------------------------------------------------------------------------------------------
// Number texts

// True when a number's text has neither a fraction nor an exponent, so that reading it back would
// give an integer.
bool looks_integral(std::string_view digits) {
  return digits.find_first_of(".eEn") == std::string_view::npos;  // 'n': "inf" and "nan"
}

// Shortest round-trip digits of `d`, laid out without an exponent ("1e20" -> "100000000000000000000").
std::string plain_decimal(double d) {
  std::string shortest = fmt::format("{}", d);
  const std::size_t e = shortest.find('e');
  if (e == std::string::npos) return shortest;

  std::string out;
  std::string_view mantissa = std::string_view(shortest).substr(0, e);
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  const int exponent = std::stoi(shortest.substr(e + 1));
  const std::size_t dot = mantissa.find('.');
  std::string digits(mantissa.substr(0, dot));
  if (dot != std::string_view::npos) digits += mantissa.substr(dot + 1);
  // Digits before the decimal point once the exponent is applied; fmt's mantissa has one.
  const long point = static_cast<long>(dot == std::string_view::npos ? mantissa.size() : dot) + exponent;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) { return holding(b); }
Value Value::unsigned_integer(std::uint64_t n) { return holding(n); }
Value Value::signed_integer(std::int64_t n) { return n >= 0 ? holding(static_cast<std::uint64_t>(n)) : holding(n); }
Value Value::floating(double d) { return holding(d); }
Value Value::string(SecretString s) { return holding(std::move(s)); }
Value Value::array(Array elements) { return holding(std::move(elements)); }
Value Value::object(Object members) { return holding(std::move(members)); }
Value Value::byte_array(SecretBytes bytes) {
  return holding(std::shared_ptr<const Packed>(std::make_shared<Packed>(std::move(bytes))));
}

Kind Value::kind() const {
  if (std::holds_alternative<std::shared_ptr<const Packed>>(data_)) return Kind::Array;
  return static_cast<Kind>(data_.index());
}

const Array& Value::Packed::elements() const {
  std::call_once(expanded_once, [this] {
    auto array = std::make_unique<Array>();
    array->reserve(bytes.size());
    for (std::uint8_t b : bytes) array->push_back(Value::unsigned_integer(b));
    expanded = std::move(array);
  });
  return *expanded;
}

const Array& Value::as_array() const {
  if (const auto* packed = std::get_if<std::shared_ptr<const Packed>>(&data_)) return (*packed)->elements();
  return std::get<Array>(data_);
}

Array& Value::as_array() {
  if (const auto* packed = std::get_if<std::shared_ptr<const Packed>>(&data_)) {
    Array elements = (*packed)->elements();
    data_ = std::move(elements);
  }
  return std::get<Array>(data_);
}

const SecretBytes* Value::packed_bytes() const {
  const auto* packed = std::get_if<std::shared_ptr<const Packed>>(&data_);
  return packed != nullptr ? &(*packed)->bytes : nullptr;
}

bool Value::operator==(const Value& other) const {
  const SecretBytes* mine = packed_bytes();
  const SecretBytes* theirs = other.packed_bytes();
  if (mine == nullptr && theirs == nullptr) return data_ == other.data_;
  if (mine != nullptr && theirs != nullptr) return *mine == *theirs;
  // One kept as bytes, the other read element by element.
  const SecretBytes& bytes = mine != nullptr ? *mine : *theirs;
  const Value& elements = mine != nullptr ? other : *this;
  if (elements.kind() != Kind::Array || elements.as_array().size() != bytes.size()) return false;
  return std::equal(bytes.begin(), bytes.end(), elements.as_array().begin(),
                    [](std::uint8_t b, const Value& e) { return e.kind() == Kind::Unsigned && e.as_unsigned() == b; });
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string Value::describe(std::string_view null_word) const {
  switch (kind()) {
    case Kind::Null: return std::string(null_word);
    case Kind::Boolean: return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", as_unsigned());
    case Kind::Signed: return fmt::format("integer `{}`", as_signed());
    case Kind::Float: {
      std::string digits = plain_decimal(as_float());
      if (looks_integral(digits)) digits += ".0";
      return fmt::format("floating point `{}`", digits);
    }
    case Kind::String: {
      std::string out = "string ";
      append_string(out, as_string());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return std::string(null_word);  // not reached: the switch covers every kind
}

// ----------------------------------------------------------------------------------------------
// Positions

Position position_at(std::string_view text, std::size_t offset) {
  const std::string_view read = text.substr(0, std::min(offset, text.size()));
  const std::size_t last_newline = read.rfind('\n');
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  p.column = last_newline == std::string_view::npos ? read.size() : read.size() - last_newline - 1;
  return p;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  const Position p = position_at(text, offset);
  return fmt::format(" at line {} column {}", p.line, p.column);
}

// ----------------------------------------------------------------------------------------------
// Reader

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  if (text.starts_with(kByteOrderMarkLead)) return fail("expected value" + position_suffix(text, 1));

  std::size_t consumed = 0;
  TreeBuilder builder(text, consumed, options);
  // The feed's end is one past the added blank. Not strict: the trailing text is checked below so
  // that the error can point at its first character.
  const bool ok = WipingJson::sax_parse(CountingFeed(text, &consumed), CountingFeed(text, text.size() + 1), &builder,
                                        nlohmann::json::input_format_t::json, /*strict=*/false,
                                        /*ignore_comments=*/false);
  if (builder.error()) return std::unexpected(*builder.error());
  // Not reached: every stop of the parser leaves an error in the builder.
  if (!ok) return fail("syntax error" + position_suffix(text, consumed));

  Value root = builder.take_root();
  for (std::size_t i = root.end_offset(); i < text.size(); ++i) {
    if (!is_blank(text[i])) return fail("trailing characters" + position_suffix(text, i + 1));
  }
  return root;
}

// ----------------------------------------------------------------------------------------------
// Writer

namespace {

template <class Text>
void append_quoted(Text& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the characters not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, run);
  out += '"';
}

}  // namespace

void append_string(std::string& out, std::string_view s) { append_quoted(out, s); }
void append_string(SecretString& out, std::string_view s) { append_quoted(out, s); }

SecretString write(const Value& value) { return Writer().value(value).take(); }

std::string write_sorted(const Value& value) { return std::string(Writer().sorted_value(value).text().view()); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  first_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  out_ += bracket;
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::signed_integer(std::int64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::floating(double d) {
  // JSON has no infinity or NaN.
  if (!std::isfinite(d)) return null();
  before_value();
  const std::size_t start = out_.size();
  fmt::format_to(std::back_inserter(out_), "{}", d);
  if (looks_integral(std::string_view(out_).substr(start))) out_ += ".0";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

namespace {

// The decimal text of every byte value, for writing byte strings without formatting each number.
struct ByteDigits {
  std::array<std::array<char, 3>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  constexpr ByteDigits() {
    for (unsigned v = 0; v < 256; ++v) {
      const unsigned len = v >= 100 ? 3 : v >= 10 ? 2 : 1;
      length[v] = static_cast<std::uint8_t>(len);
      unsigned rest = v;
      for (unsigned k = len; k > 0; --k) {
        text[v][k - 1] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      }
    }
  }
};
constexpr ByteDigits kByteDigits;
constexpr std::size_t kBytesSlack = 64;

}  // namespace

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  begin_array();
  if (b.empty()) return end_array();
  // The text's exact length first, then the digits and commas straight into place.
  std::size_t length = b.size() - 1;
  for (std::uint8_t byte : b) length += kByteDigits.length[byte];
  const std::size_t start = out_.size();
  // With room for the brackets that close the record and the line feed after it, so that ending a
  // line of several MiB never copies it again.
  out_.reserve(start + length + kBytesSlack);
  out_.resize(start + length);
  char* at = out_.data() + start;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) *at++ = ',';
    const auto& digits = kByteDigits.text[b[i]];
    const std::size_t n = kByteDigits.length[b[i]];
    at[0] = digits[0];
    if (n > 1) at[1] = digits[1];
    if (n > 2) at[2] = digits[2];
    at += n;
  }
  first_.back() = false;
  return end_array();
}

// Recursive on nesting; trees from `parse` are at most kMaxDepth deep.
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Boolean: return boolean(v.as_bool());
    case Kind::Unsigned: return unsigned_integer(v.as_unsigned());
    case Kind::Signed: return signed_integer(v.as_signed());
    case Kind::Float: return floating(v.as_float());
    case Kind::String: return string(v.as_string());
    case Kind::Array:
      if (const SecretBytes* packed = v.packed_bytes()) return bytes(*packed);
      begin_array();
      for (const Value& element : v.as_array()) value(element);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) key(m.key).value(m.value);
      return end_object();
  }
  return *this;  // not reached: the switch covers every kind
}

// Recursive on nesting, as value() is.
Writer& Writer::sorted_value(const Value& v) {
  if (const SecretBytes* packed = v.packed_bytes()) return bytes(*packed);
  if (v.kind() == Kind::Array) {
    begin_array();
    for (const Value& element : v.as_array()) sorted_value(element);
    return end_array();
  }
  if (v.kind() != Kind::Object) return value(v);
  std::vector<const Member*> members;
  members.reserve(v.as_object().size());
  for (const Member& m : v.as_object()) members.push_back(&m);
  // std::string compares as unsigned bytes, which is the order the signed text needs.
  std::stable_sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  begin_object();
  for (const Member* m : members) key(m->key).sorted_value(m->value);
  return end_object();
}

}  // namespace hollistern::json
