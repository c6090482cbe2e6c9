// The page's site note commands. A note's key is the site, "#" and the username; it is split at its first
// "#", so the username may hold further "#" characters.
#pragma once

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

inline constexpr std::string_view kInvalidNoteKey = "Invalid note key format (expected site#username)";

// Checks the note's size rules, then the key, and only then sends the note to the daemon, which removes
// the stored note when it is empty.
Status save_site_note(const Call& call, Text key, SecretText note);
// The stored note, or null when none is stored.
Result<std::optional<SecretString>> load_site_note(const Call& call, Text key);

}  // namespace hollistern::app::dispatch
