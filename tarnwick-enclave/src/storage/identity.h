// The identity check of VerifyIdentity: the ISBN a user types again (with or without hyphens,
// spaces or upper case) and the two page numbers against the held set-up data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/records.h"

namespace hollistern::enclave {

// The letters and digits of `isbn` (alphanumeric in the Unicode sense), lower-cased.
SecretString normalise_isbn(std::string_view isbn);

bool identity_matches(const PassphraseData& held, std::string_view isbn, std::uint16_t page1, std::uint16_t page2);

}  // namespace hollistern::enclave
