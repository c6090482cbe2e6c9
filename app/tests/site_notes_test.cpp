// The size rules of a site note: line count first, then the first line that is too long, lengths
// counted in code points.
#include "site_notes.h"

#include <gtest/gtest.h>

namespace hollistern::app::site_notes {
namespace {

// Joins the lines with count - 1 line feeds and puts none at the end: lines(12) holds 11 feeds. A
// count of 0 gives the empty note.
std::string lines(int count, const std::string& line = "x") {
  std::string note;
  for (int i = 0; i < count; ++i) note += (i == 0 ? "" : "\n") + line;
  return note;
}

TEST(SiteNotes, ValidateNoteByLinesThenCharacters) {
  std::string accented;
  // Each of these letters takes two bytes in UTF-8, so 64 of them are 128 bytes; a limit counted
  // in bytes would refuse the valid case.
  for (int i = 0; i < 64; ++i) accented += "é";
  const std::string long_line(65, 'y');
  struct Case {
    const char* name;
    std::string note;
    const char* error;  // nullptr: valid
  };
  // A final line feed opens one more, empty line: 12 feeds make 13 lines, with or without text
  // between them. The carriage return stays part of its line and becomes the 65th character.
  const Case cases[] = {
      {"empty", "", nullptr},
      {"twelve lines", lines(12), nullptr},
      {"twelve lines and a final line feed", lines(12) + "\n", "Note cannot exceed 12 lines"},
      {"only line feeds", std::string(12, '\n'), "Note cannot exceed 12 lines"},
      {"64 characters", std::string(64, 'a'), nullptr},
      {"64 accented letters", accented, nullptr},
      {"65 accented letters", accented + "é", "Line 1 exceeds 64 characters"},
      {"third line of 65", "a\nb\n" + long_line, "Line 3 exceeds 64 characters"},
      {"a carriage return counts", std::string(64, 'a') + "\r", "Line 1 exceeds 64 characters"},
      {"13 long lines", lines(13, long_line), "Note cannot exceed 12 lines"},
      {"second and fifth too long", "a\n" + long_line + "\nc\nd\n" + long_line, "Line 2 exceeds 64 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status valid = validate_note(c.note);
    if (c.error == nullptr) {
      EXPECT_TRUE(valid) << valid.error().message();
    } else {
      // ASSERT rather than EXPECT, because error() is read next and needs a failed result.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace hollistern::app::site_notes
