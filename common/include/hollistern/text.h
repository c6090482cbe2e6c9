// Small UTF-8 text helpers shared by the readers of typed text (TOTP secrets, the pepper): one
// decoder of a character at a time, the Unicode White_Space property, full lower-casing, and the
// quoted form in which diagnostics show a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hollistern {
class SecretString;
}

namespace hollistern::text {

// One character of UTF-8 text and its length in bytes. A byte that starts no well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) is a character of one byte with
// code kMalformed.
struct Utf8Char {
  char32_t code;
  std::size_t size;
};
inline constexpr char32_t kMalformed = 0xFFFFFFFF;

// The character that starts at byte `i` of `s` (`i` < `s.size()`).
Utf8Char next_utf8(std::string_view s, std::size_t i);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether every byte of `s` belongs to a well-formed UTF-8 character.
bool is_valid_utf8(std::string_view s);

// The length in bytes of the white-space character at byte `i`, or 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t i);

// `s` without the Unicode white space at both ends (a malformed byte is not white space).
std::string_view trim_white_space(std::string_view s);

// `s` without the ASCII blanks at both ends: space, tab, line feed, carriage return, vertical tab and
// form feed, what a line read from a file or socket may carry around its text.
std::string_view trim_ascii_blanks(std::string_view s);

// Full Unicode lower-casing of UTF-8 text, the same on every machine and in every locale (built-in
// Unicode 15.0 tables, no locale): each character's simple lower-case mapping, except that U+0130
// (capital I with dot above) becomes the two characters U+0069 U+0307, and capital sigma becomes
// final sigma (U+03C2) at the end of a word (a cased letter before it and none after it, skipping
// case-ignorable characters), else U+03C3. Language-specific rules (Turkish, Lithuanian) are not
// applied. Malformed bytes are copied unchanged. Text is std::string or, for a secret, SecretString.
template <class Text = std::string>
Text to_lower_unicode(std::string_view s);
extern template std::string to_lower_unicode<std::string>(std::string_view s);
extern template SecretString to_lower_unicode<SecretString>(std::string_view s);

// Appends `text` between two `quote` characters, as a diagnostic line shows it: the quote and the
// backslash escaped with a backslash, line feed, carriage return, tab and NUL as "\n", "\r", "\t"
// and "\0", every other control character and DEL as "\u{1b}", and a byte that starts no
// well-formed UTF-8 character as its value the same way ("\u{ff}"); all else unchanged. Never pass a
// secret.
void append_quoted(std::string& out, std::string_view text, char quote);

}  // namespace hollistern::text
