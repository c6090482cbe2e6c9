// The page's contract with the application, read from the page's own sources (app/ui/src) and held
// against the application both ways: every command the page invokes is a row of the command table
// (or the shell's one facility) and sends only keys that row reads; every event the page listens for
// is in the application's list; every event of the list is sent somewhere in the application and
// heard by the page exactly when the list says so. A renamed command or event fails here instead of
// answering "Command x not found" to a user. The scanner is checked first on a sample of every call
// form the page uses, and any call whose name it cannot trace to a literal fails the contract too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_events.h"
#include "dispatch/command_table.h"
#include "hollistern/testing/support.h"
#include "shell/page_bridge.h"

namespace hollistern::app {
namespace {

namespace fs = std::filesystem;

// ---- Reading the page's sources ------------------------------------------------------------------

struct SourceFile {
  std::string path;  // as the failure messages name it
  std::string text;
};

// A name the page uses, where it does, and for a command the keys of its argument object when the
// call spells them out.
struct PageUse {
  std::string name;
  std::string where;
  std::optional<std::vector<std::string>> keys;
};

struct PageUses {
  std::vector<PageUse> commands;
  std::vector<PageUse> events;
  // Calls whose name the scanner cannot trace to a literal.
  std::vector<std::string> untraced;
};

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

std::string escape_for_regex(std::string_view identifier) {
  std::string escaped;
  for (char c : identifier) {
    if (c == '$') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::size_t line_of(const std::string& text, std::size_t pos) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// Whether `pos` lies in a line comment or on a line of a block comment: a line that starts with
// "//", "/*" or "*", or a " //" earlier on the line (a URL's "://" is no comment).
bool in_comment(const std::string& text, std::size_t pos) {
  const std::size_t start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  const std::string_view line(text.data() + (start == std::string::npos ? 0 : start + 1),
                              pos - (start == std::string::npos ? 0 : start + 1));
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const std::string_view rest = line.substr(first);
  if (rest.starts_with("//") || rest.starts_with("/*") || rest.starts_with("*")) return true;
  return line.find(" //") != std::string_view::npos || line.find("\t//") != std::string_view::npos;
}

void skip_space(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
}

// Past the string that opens at `pos` (', " or `), escapes honoured.
std::size_t end_of_string(const std::string& text, std::size_t pos) {
  const char quote = text[pos++];
  while (pos < text.size() && text[pos] != quote) pos += text[pos] == '\\' ? 2 : 1;
  return std::min(pos + 1, text.size());
}

// The string literal at `pos`, moving past it; none for a template literal with a placeholder.
std::optional<std::string> read_literal(const std::string& text, std::size_t& pos) {
  const std::size_t open = pos;
  pos = end_of_string(text, open);
  std::string value = text.substr(open + 1, pos - open - 2);
  if (text[open] == '`' && value.find("${") != std::string::npos) return std::nullopt;
  return value;
}

std::optional<std::string> read_identifier(const std::string& text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_identifier_char(text[pos])) ++pos;
  if (pos == start || (text[start] >= '0' && text[start] <= '9')) return std::nullopt;
  return text.substr(start, pos - start);
}

// Past the comment that opens at `pos`, when one does: "//" to the line's end, "/*" past its "*/".
bool skip_comment(const std::string& text, std::size_t& pos) {
  if (text.compare(pos, 2, "//") == 0) {
    pos = std::min(text.find('\n', pos), text.size());
    return true;
  }
  if (text.compare(pos, 2, "/*") == 0) {
    const std::size_t end = text.find("*/", pos + 2);
    pos = end == std::string::npos ? text.size() : end + 2;
    return true;
  }
  return false;
}

// The top-level keys of the object literal whose "{" is at `open`, a computed key as "[name]";
// none when a spread or another computed key makes them unknowable.
std::optional<std::vector<std::string>> object_keys(const std::string& text, std::size_t open) {
  std::vector<std::string> keys;
  std::size_t pos = open + 1;
  bool entry_start = true;
  int depth = 0;
  while (pos < text.size()) {
    if (entry_start && depth == 0) {
      skip_space(text, pos);
      if (skip_comment(text, pos)) continue;
      if (pos >= text.size()) break;
      if (text[pos] == '}') return keys;
      if (text.compare(pos, 3, "...") == 0) return std::nullopt;
      if (text[pos] == '\'' || text[pos] == '"') {
        auto key = read_literal(text, pos);
        if (!key) return std::nullopt;
        keys.push_back(*key);
      } else if (text[pos] == '[') {
        ++pos;
        skip_space(text, pos);
        auto name = read_identifier(text, pos);
        skip_space(text, pos);
        if (!name || text[pos] != ']') return std::nullopt;
        ++pos;
        keys.push_back("[" + *name + "]");
      } else {
        auto key = read_identifier(text, pos);
        if (!key) return std::nullopt;
        keys.push_back(*key);
      }
      entry_start = false;
      continue;
    }
    const char c = text[pos];
    if (c == '\'' || c == '"' || c == '`') {
      pos = end_of_string(text, pos);
      continue;
    }
    // A comment's apostrophe is no string.
    if (skip_comment(text, pos)) continue;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return keys;
      --depth;
    }
    if (c == ',' && depth == 0) entry_start = true;
    ++pos;
  }
  return std::nullopt;
}

// What follows a command's name: no arguments, a spelt-out object, or something the call computes.
std::optional<std::vector<std::string>> argument_keys(const std::string& text, std::size_t pos) {
  skip_space(text, pos);
  if (text[pos] == ')') return std::vector<std::string>{};
  if (text[pos] != ',') return std::nullopt;
  ++pos;
  skip_space(text, pos);
  if (text[pos] == ')') return std::vector<std::string>{};
  if (text[pos] != '{') return std::nullopt;
  auto keys = object_keys(text, pos);
  if (keys && std::ranges::any_of(*keys, [](const std::string& k) { return k.starts_with("["); })) return std::nullopt;
  return keys;
}

// The page's calls of invoke(name, args) and listen(name, handler), the two functions of its bridge
// (app/ui/src/lib/bridge.js). A name is a literal, or an identifier the scanner traces to literals in
// one of the forms the page uses:
//   - a field of a record the call destructures: `const { command, args } = approval(...)` with the
//     records' `command: 'x'`;
//   - the first parameter of a wrapper: `const answer = async (command, request) => ... invoke(command`
//     with the wrapper's calls `answer('x', ...)`;
//   - a table of handlers: `Object.entries(handlers).map(([name, handler]) => listen(name, handler))`
//     with the keys of `const handlers = {...}`, a computed key `[kName]` by its constant.
// Definitions (`function invoke(`) and the bridge's own calls on the shell object (`.invoke(`) are not
// calls of the page.
class PageScanner {
 public:
  explicit PageScanner(std::vector<SourceFile> files) : files_(std::move(files)) {
    static const std::regex constant(R"((?:const|let|var)\s+([\w$]+)\s*=\s*(['"])([^'"]*)\2)");
    for (const auto& file : files_) {
      for (std::sregex_iterator it(file.text.begin(), file.text.end(), constant), end; it != end; ++it) {
        constants_[(*it)[1].str()] = (*it)[3].str();
      }
    }
  }

  PageUses scan() const {
    PageUses uses;
    for (const auto& file : files_) scan_file(file, uses);
    return uses;
  }

 private:
  void scan_file(const SourceFile& file, PageUses& uses) const {
    static const std::regex call(R"((^|[^\w.$])(invoke|listen)\s*\()");
    const std::string& text = file.text;
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      const std::size_t name_pos = static_cast<std::size_t>(it->position(2));
      if (in_comment(text, name_pos) || is_definition(text, name_pos)) continue;
      const bool invoke = (*it)[2] == "invoke";
      const std::string where = file.path + ":" + std::to_string(line_of(text, name_pos));
      std::size_t pos = static_cast<std::size_t>(it->position(0) + it->length(0));
      skip_space(text, pos);
      const std::string call_text = text.substr(name_pos, text.find('\n', name_pos) - name_pos);
      if (text[pos] == '\'' || text[pos] == '"' || text[pos] == '`') {
        auto name = read_literal(text, pos);
        if (!name) {
          uses.untraced.push_back(where + " " + call_text);
        } else if (invoke) {
          uses.commands.push_back({*name, where, argument_keys(text, pos)});
        } else {
          uses.events.push_back({*name, where, std::nullopt});
        }
        continue;
      }
      auto identifier = read_identifier(text, pos);
      skip_space(text, pos);
      std::optional<std::vector<std::string>> names;
      if (identifier && (text[pos] == ',' || text[pos] == ')')) {
        names = invoke ? trace_command(file, *identifier) : trace_event(file, *identifier);
      }
      if (!names || names->empty()) {
        uses.untraced.push_back(where + " " + call_text);
        continue;
      }
      for (auto& name : *names) {
        (invoke ? uses.commands : uses.events)
            .push_back({std::move(name), where + " (through " + *identifier + ")", std::nullopt});
      }
    }
  }

  static bool is_definition(const std::string& text, std::size_t name_pos) {
    std::size_t end = name_pos;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return end >= 8 && text.compare(end - 8, 8, "function") == 0;
  }

  std::vector<std::string> trace_command(const SourceFile& file, const std::string& identifier) const {
    std::vector<std::string> names;
    const std::string id = escape_for_regex(identifier);
    // A field of a destructured record: every record field of that name in the page.
    if (std::regex_search(file.text, std::regex(R"(\{[^{}]*\b)" + id + R"(\b[^{}]*\}\s*=)"))) {
      const std::regex field(R"((^|[^\w$]))" + id + R"(\s*:\s*(['"])([^'"]*)\2)");
      for (const auto& other : files_) {
        for (std::sregex_iterator it(other.text.begin(), other.text.end(), field), end; it != end; ++it) {
          names.push_back((*it)[3].str());
        }
      }
    }
    // The first parameter of a wrapper: the wrapper's calls with a literal in this file.
    const std::regex wrapper(R"(([\w$]+)\s*=\s*(?:async\s*)?\(\s*)" + id + R"(\s*[,)]|function\s+([\w$]+)\s*\(\s*)" +
                             id + R"(\s*[,)])");
    for (std::sregex_iterator it(file.text.begin(), file.text.end(), wrapper), end; it != end; ++it) {
      const std::string function = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      const std::regex use(R"((^|[^\w.$]))" + escape_for_regex(function) + R"(\s*\(\s*(['"])([^'"]*)\2)");
      for (std::sregex_iterator u(file.text.begin(), file.text.end(), use), uend; u != uend; ++u) {
        names.push_back((*u)[3].str());
      }
    }
    return names;
  }

  std::optional<std::vector<std::string>> trace_event(const SourceFile& file, const std::string& identifier) const {
    std::smatch table;
    const std::regex entries(R"(Object\.entries\(\s*([\w$]+)\s*\)\s*\.map\(\s*\(\s*\[\s*)" +
                             escape_for_regex(identifier) + R"(\s*,)");
    if (!std::regex_search(file.text, table, entries)) return std::nullopt;
    std::smatch definition;
    const std::regex object(R"((?:const|let|var)\s+)" + escape_for_regex(table[1].str()) + R"(\s*=\s*\{)");
    if (!std::regex_search(file.text, definition, object)) return std::nullopt;
    auto keys = object_keys(file.text, static_cast<std::size_t>(definition.position(0) + definition.length(0) - 1));
    if (!keys) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& key : *keys) {
      if (!key.starts_with("[")) {
        names.push_back(key);
        continue;
      }
      auto constant = constants_.find(key.substr(1, key.size() - 2));
      if (constant == constants_.end()) return std::nullopt;
      names.push_back(constant->second);
    }
    return names;
  }

  std::vector<SourceFile> files_;
  std::map<std::string, std::string> constants_;
};

std::vector<SourceFile> read_tree(const fs::path& root, std::initializer_list<std::string_view> extensions) {
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string extension = entry.path().extension().string();
    if (std::ranges::find(extensions, extension) == extensions.end()) continue;
    files.push_back({fs::relative(entry.path(), testing::source_dir()).string(), testing::read_file(entry.path())});
  }
  std::ranges::sort(files, {}, &SourceFile::path);
  return files;
}

PageUses page_uses() {
  return PageScanner(read_tree(testing::source_dir() / "app/ui/src", {".js", ".jsx", ".mjs", ".ts", ".tsx"})).scan();
}

const PageEvent* find_event(std::string_view name) {
  auto it = std::ranges::find(kPageEvents, name, &PageEvent::name);
  return it == kPageEvents.end() ? nullptr : &*it;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

// ---- The scanner itself ----------------------------------------------------------------------------

TEST(PageContractScanner, ReadsEveryCallFormThePageUses) {
  const std::string sample = R"js(
// An `invoke('in_a_comment')` is no call.
import { invoke, listen } from './lib/bridge.js';
export const kFocus = 'focus-event';
export async function invoke(name, args = {}) { return shell().invoke(name, args); }
await invoke('plain');
await invoke("with_keys", { site, username: user, 'quoted': 1, nested: { inner: 2 } });
await invoke(`templated`);
await invoke('with_trailing_comma', {},);
await invoke('with_spread', { ...rest });
await invoke('with_variable', args);
const { command, args } = pick();
function pick() { return { command: 'from_a_record', args: {} }; }
const answer = async (command, request) => { await invoke(command, { requestId: request.id }); };
answer('from_a_wrapper', request);
stop = listen('literal-event', handler);
const handlers = {
  'quoted-event': () => set({ a: 1 }), // it's the first
  /* a block's 'quote */
  [kFocus]: () => {},
  bare: () => {},
};
const stops = Object.entries(handlers).map(([name, handler]) => listen(name, handler));
invoke(`computed_${name}`);
invoke(other);
)js";
  const PageUses uses = PageScanner({{"sample.jsx", sample}}).scan();

  std::map<std::string, std::optional<std::vector<std::string>>> commands;
  for (const auto& use : uses.commands) commands[use.name] = use.keys;
  using Keys = std::optional<std::vector<std::string>>;
  EXPECT_EQ(commands, (std::map<std::string, Keys>{
                          {"plain", std::vector<std::string>{}},
                          {"with_keys", std::vector<std::string>{"site", "username", "quoted", "nested"}},
                          {"templated", std::vector<std::string>{}},
                          {"with_trailing_comma", std::vector<std::string>{}},
                          {"with_spread", std::nullopt},
                          {"with_variable", std::nullopt},
                          {"from_a_record", std::nullopt},
                          {"from_a_wrapper", std::nullopt},
                      }));
  std::set<std::string> events;
  for (const auto& use : uses.events) events.insert(use.name);
  EXPECT_EQ(events, (std::set<std::string>{"literal-event", "quoted-event", "focus-event", "bare"}));
  ASSERT_EQ(uses.untraced.size(), 2u) << joined(uses.untraced);
  EXPECT_TRUE(uses.untraced[0].starts_with("sample.jsx:24 invoke(`computed_")) << uses.untraced[0];
  EXPECT_TRUE(uses.untraced[1].starts_with("sample.jsx:25 invoke(other)")) << uses.untraced[1];
}

// ---- The contract ----------------------------------------------------------------------------------

class PageContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { uses_ = new PageUses(page_uses()); }
  static void TearDownTestSuite() {
    delete uses_;
    uses_ = nullptr;
  }
  static const PageUses& uses() { return *uses_; }

 private:
  static PageUses* uses_;
};
PageUses* PageContract::uses_ = nullptr;

TEST_F(PageContract, TheScannerFindsThePagesCallsAndTracesEachOfThem) {
  // A wrong folder or a bridge renamed beyond the scanner's forms would leave nothing to check.
  EXPECT_GT(uses().commands.size(), 50u);
  EXPECT_GT(uses().events.size(), 10u);
  EXPECT_TRUE(uses().untraced.empty())
      << "calls whose name the contract test cannot trace to a literal: name the command or event with a "
         "literal, or teach the scanner the form:"
      << joined(uses().untraced);
}

TEST_F(PageContract, EveryCommandThePageInvokesIsOneTheApplicationAnswersWithTheKeysItReads) {
  std::vector<std::string> faults;
  for (const auto& use : uses().commands) {
    if (use.name == shell::kOpenUrlCommand) continue;
    const dispatch::CommandRow* row = dispatch::find_command(use.name);
    if (row == nullptr) {
      faults.push_back(use.where + ": the page invokes \"" + use.name + "\", which the application does not have");
      continue;
    }
    if (!use.keys) continue;
    const auto read = row->argument_keys();
    for (const auto& key : *use.keys) {
      if (std::ranges::find(read, key) != read.end()) continue;
      std::string reads;
      for (auto k : read) reads += (reads.empty() ? "" : ", ") + std::string(k);
      faults.push_back(use.where + ": \"" + use.name + "\" is sent the key \"" + key +
                       "\", which it does not read (it reads: " + (reads.empty() ? "nothing" : reads) + ")");
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST_F(PageContract, EveryEventThePageListensForIsOneTheApplicationSends) {
  std::vector<std::string> faults;
  for (const auto& use : uses().events) {
    if (find_event(use.name) == nullptr) {
      faults.push_back(use.where + ": the page listens for \"" + use.name +
                       "\", which is not in the application's list (app/src/core/page_events.h)");
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST_F(PageContract, EveryEventOfTheListIsHeardByThePageExactlyWhenTheListSaysSo) {
  std::set<std::string_view> heard;
  for (const auto& use : uses().events) heard.insert(use.name);
  std::vector<std::string> faults;
  std::set<std::string_view> names;
  for (const PageEvent& event : kPageEvents) {
    if (!names.insert(event.name).second) faults.push_back("\"" + std::string(event.name) + "\" is listed twice");
    const bool listens = heard.contains(event.name);
    if (event.heard == PageHears::Yes && !listens) {
      faults.push_back("\"" + std::string(event.name) + "\" is marked as heard, but the page never listens for it");
    }
    if (event.heard == PageHears::No && listens) {
      faults.push_back("\"" + std::string(event.name) + "\" is marked as not heard, but the page listens for it");
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(PageEventList, EveryEventOfTheListIsSentSomewhereInTheApplication) {
  const fs::path list_path = testing::source_dir() / "app/src/core/page_events.h";
  const std::string list = testing::read_file(list_path);
  static const std::regex declaration(R"re(inline constexpr PageEvent (k\w+)\s*\{\s*"([^"]+)")re");
  std::map<std::string, std::string> constants;  // name -> identifier
  for (std::sregex_iterator it(list.begin(), list.end(), declaration), end; it != end; ++it) {
    constants[(*it)[2].str()] = (*it)[1].str();
  }
  ASSERT_EQ(constants.size(), kPageEvents.size())
      << "every event of the list is declared as `inline constexpr PageEvent kName{\"name\", ...}` and listed "
         "in kPageEvents";

  std::vector<SourceFile> sources = read_tree(testing::source_dir() / "app/src", {".h", ".cpp"});
  std::erase_if(sources, [](const SourceFile& f) { return f.path == "app/src/core/page_events.h"; });
  std::vector<std::string> faults;
  for (const PageEvent& event : kPageEvents) {
    auto constant = constants.find(std::string(event.name));
    if (constant == constants.end()) {
      faults.push_back("\"" + std::string(event.name) + "\" is in kPageEvents but has no constant of its own");
      continue;
    }
    const std::regex use(R"((^|[^\w]))" + constant->second + R"(\b)");
    const bool sent = std::ranges::any_of(sources, [&](const SourceFile& f) { return std::regex_search(f.text, use); });
    if (!sent) faults.push_back(constant->second + " (\"" + std::string(event.name) + "\") is sent nowhere in app/src");
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

}  // namespace
}  // namespace hollistern::app
