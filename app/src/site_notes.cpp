// Site note size rules.
#include "site_notes.h"

#include <fmt/format.h>

#include <algorithm>

namespace hollistern::app::site_notes {
namespace {

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Status validate_note(std::string_view note) {
  if (note.empty()) return {};
  const std::size_t lines = static_cast<std::size_t>(std::ranges::count(note, '\n')) + 1;
  if (lines > kMaxNoteLines) return fail(fmt::format("Note cannot exceed {} lines", kMaxNoteLines));
  std::size_t number = 1;
  for (std::size_t start = 0;; ++number) {
    const std::size_t end = std::min(note.find('\n', start), note.size());
    if (code_points(note.substr(start, end - start)) > kMaxNoteLineChars) {
      return fail(fmt::format("Line {} exceeds {} characters", number, kMaxNoteLineChars));
    }
    if (end == note.size()) break;
    start = end + 1;
  }
  return {};
}

}  // namespace hollistern::app::site_notes
