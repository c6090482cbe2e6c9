// ISBN normalisation on the C.UTF-8 locale's Unicode character classes.
#include "storage/identity.h"

#include <locale.h>
#include <wctype.h>

#include "hollistern/text.h"

namespace hollistern::enclave {
namespace {

// glibc's C.UTF-8 classifies every Unicode character and is the same on every Debian machine.
locale_t unicode_ctype() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const locale_t locale = unicode_ctype();
  return locale != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

}  // namespace

SecretString normalise_isbn(std::string_view isbn) {
  SecretString kept;
  for (std::size_t i = 0; i < isbn.size();) {
    const text::Utf8Char c = text::next_utf8(isbn, i);
    if (c.code != text::kMalformed && is_alphanumeric(c.code)) kept.append(isbn.substr(i, c.size));
    i += c.size;
  }
  return text::to_lower_unicode<SecretString>(kept);
}

bool identity_matches(const PassphraseData& held, std::string_view isbn, std::uint16_t page1, std::uint16_t page2) {
  return normalise_isbn(isbn) == normalise_isbn(held.isbn) && page1 == held.page1 && page2 == held.page2;
}

}  // namespace hollistern::enclave
