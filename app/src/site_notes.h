// The size rules of a site note, checked before a note is sent to the daemon (which checks them again):
// at most 12 lines, split at every line feed with empty pieces counted, and at most 64 Unicode code
// points on each line.
#pragma once

#include <cstddef>
#include <string_view>

#include "hollistern/error.h"

namespace hollistern::app::site_notes {

inline constexpr std::size_t kMaxNoteLines = 12;
inline constexpr std::size_t kMaxNoteLineChars = 64;

// Succeeds for a note within the limits (the empty note included). Fails with "Note cannot exceed 12
// lines" when there are too many lines, tested first; else with "Line {n} exceeds 64 characters" for the
// first line that is too long, counted from 1.
Status validate_note(std::string_view note);

}  // namespace hollistern::app::site_notes
