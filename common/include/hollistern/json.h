// The JSON layer of every channel. The reader builds a generic tree that keeps what record readers
// must see and ordinary JSON libraries drop: member order, repeated members, each number's kind
// (unsigned, signed, fraction) and where in the text each value ended, so errors can name a position.
// The writer is compact and writes members in the order they are given. Texts may carry secrets
// (request and reply lines, stored records): the reader's buffers, the tree's strings and the
// writer's text all live in secret memory. Byte strings travel as arrays of numbers 0 to 255; the
// reader keeps a long one as one byte buffer (in secret memory) instead of a tree of numbers, and
// the byte readers and the writer take it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/secret_string.h"

namespace hollistern::json {

enum class Kind { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

class Value;
struct Member;

// How errors name a null that was found, unless a reader says otherwise.
inline constexpr std::string_view kNullWord = "null";
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in text order; a repeated key gives two members

class Value {
 public:
  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t n);
  // A negative integer. Non-negative values are always Kind::Unsigned, so a non-negative `n` gives
  // the same value as unsigned_integer(n), as the reader does for "-0".
  static Value signed_integer(std::int64_t n);
  static Value floating(double d);
  // `s` must be UTF-8; the writer copies its bytes as they are.
  static Value string(SecretString s);
  static Value string(std::string_view s) { return string(SecretString(s)); }
  static Value string(const char* s) { return string(SecretString(s)); }
  static Value array(Array elements = {});
  // An array of the numbers 0 to 255, kept as bytes (what the reader makes of a long byte string).
  static Value byte_array(SecretBytes bytes);
  static Value object(Object members = {});

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const SecretString& as_string() const { return std::get<SecretString>(data_); }
  // An array kept as bytes gives its elements as values too: made at the first call and kept (the
  // const form may be called from several threads at once), or, for the mutable form, the array
  // becomes an ordinary one.
  const Array& as_array() const;
  Array& as_array();
  // The elements of an array kept as bytes, or nullptr for every other value (an array of numbers
  // read element by element included): a byte string's reader takes these as they are.
  const SecretBytes* packed_bytes() const;
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The first member named `key`, or nullptr when there is none (objects only).
  const Value* find(std::string_view key) const;

  // What was found, in the words of reader errors: "boolean `true`", "integer `-5`",
  // "floating point `7.0`", "string \"a\\\"b\"", "null", "sequence", "map". A float shows its
  // shortest round-trip digits without an exponent ("100000000000000000000.0", "0.00000015").
  // `null_word` is how a reader names null; readers differ ("null", "unit value").
  std::string describe(std::string_view null_word = kNullWord) const;

  // Byte offset just past this value's last character in the text it was read from (0 for values
  // built in code). For numbers that is past the last digit, for strings past the closing quote.
  std::size_t end_offset() const { return end_offset_; }
  void set_end_offset(std::size_t offset) { end_offset_ = offset; }

  // Compares contents only, never offsets; an array kept as bytes equals the same numbers read one
  // by one.
  bool operator==(const Value& other) const;

 private:
  // The bytes are never changed once kept, so copies of the value share them.
  struct Packed {
    explicit Packed(SecretBytes b) : bytes(std::move(b)) {}
    SecretBytes bytes;
    mutable std::once_flag expanded_once;
    mutable std::unique_ptr<Array> expanded;
    const Array& elements() const;
  };

  template <class T>
  static Value holding(T content) {
    Value v;
    v.data_ = std::move(content);
    return v;
  }

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, SecretString, Array, Object,
               std::shared_ptr<const Packed>>
      data_;
  std::size_t end_offset_ = 0;
};

struct Member {
  std::string key;
  Value value;
  std::size_t key_end_offset = 0;  // byte offset just past the key's closing quote
  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// Where the byte at `offset - 1` (the last byte read) sits, as positions are shown: a 1-based line
// and the byte's 1-based column on it. Nothing read yet, or a line feed read last, gives column 0
// (of line 1, or of the line the feed starts). Offsets past the end count as the end.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_at(std::string_view text, std::size_t offset);
// " at line {} column {}".
std::string position_suffix(std::string_view text, std::size_t offset);

// How deep arrays and objects may nest, the outermost value counting as level 1, unless a reader
// says otherwise. Deeper text is refused so that hostile input cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

// A look at the outermost value while it is being read, for readers that must judge its first parts
// before the rest of the text (a message's tag: an unknown tag is reported even when a syntax error
// follows it). A call that fails stops the reading at once with its error as it stands; the watcher
// adds any position itself. In every call the value's end_offset() tells where the reader stands:
// past the last character of a value read whole, or at the opening bracket of an array or object that
// is only just opened (given empty; its contents follow).
class OutermostWatcher {
 public:
  virtual ~OutermostWatcher() = default;
  // The outermost value: a scalar read whole, or a container just opened.
  virtual Status root(const Value& value) = 0;
  // A key of the outermost object has been read, its value not yet; `end` is past its closing quote.
  virtual Status key(std::string_view key, std::size_t end) = 0;
  // The value of the outermost object's member whose key was given last, or the first element of an
  // outermost array: a scalar read whole, or a container just opened.
  virtual Status value(const Value& value) = 0;
};

struct ParseOptions {
  // Levels read; an array or object that would open level max_depth + 1 fails.
  std::size_t max_depth = kMaxDepth;
  OutermostWatcher* watcher = nullptr;
};

// Reads one JSON value that is the whole of `text`: only blanks (space, tab, line feed, carriage
// return) may follow it, and no byte order mark may precede it. Strings must be valid UTF-8 (escapes
// are resolved, a lone surrogate is refused). Errors read "<what went wrong> at line {} column {}",
// in the words peers on the browser bridge compare: "expected value", "expected ident" (a misspelt
// literal), "EOF while parsing a value" (an object, a list, a string), "expected `:`", "expected `,`
// or `}`", "expected `,` or `]`", "trailing comma", "key must be a string", "invalid escape",
// "control character (\u0000-\u001F) found while parsing a string", "lone leading surrogate in hex
// escape", "unexpected end of hex escape", "invalid unicode code point", "invalid number", "number out
// of range", "recursion limit exceeded", "trailing characters" (at the first of them). They never
// quote the text read.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Compact JSON text of `value`: no blanks, members in their stored order, strings escaped as
// "\"" "\\" "\n" "\r" "\t" "\b" "\f" and "\u00XX" for other control characters, everything else
// (non-ASCII included) written as its UTF-8 bytes; floats in shortest round-trip form with ".0"
// for whole numbers.
SecretString write(const Value& value);

// As `write`, but the members of every object, at every level, in ascending byte order of their
// keys (members with equal keys keep their order): the canonical text that signatures are made over.
std::string write_sorted(const Value& value);

// Appends the JSON string literal of `s` (with quotes) to `out`, escaped as `write` does.
void append_string(std::string& out, std::string_view s);
void append_string(SecretString& out, std::string_view s);

// Streaming compact writer for records whose member order is declared in code. Members are written
// exactly in call order; the writer adds the commas and never reorders. Its output is byte for byte
// what `write` gives for the same tree. The caller keeps the calls well formed (a key before each
// member's value, every begin matched by its end); the writer does not check.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& null();
  Writer& boolean(bool b);
  Writer& unsigned_integer(std::uint64_t n);
  Writer& signed_integer(std::int64_t n);
  // Infinity and NaN have no JSON form and are written as null.
  Writer& floating(double d);
  Writer& string(std::string_view s);
  // A byte string as an array of decimal numbers (0 to 255).
  Writer& bytes(std::span<const std::uint8_t> b);
  Writer& value(const Value& v);
  // `v` with the members of every object in ascending byte order of their keys.
  Writer& sorted_value(const Value& v);

  const SecretString& text() const { return out_; }
  SecretString take() { return std::move(out_); }

 private:
  void before_value();
  Writer& open(char bracket);
  Writer& close(char bracket);

  SecretString out_;
  // One entry per open container: true until its first element has been written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace hollistern::json
