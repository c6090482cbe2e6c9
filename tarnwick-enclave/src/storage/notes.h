// The notes vault: a short free-text note per site and username, kept in memory and saved whole to
// the file "vault.enc" in the configuration directory, encrypted under the storage key. Note texts
// are the user's data: nothing here logs them or puts them into an error text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "storage/enclave_storage.h"

namespace hollistern::enclave::storage {

using NotesMap = std::map<std::string, SecretString>;

// A note fits the page's note field: at most 12 lines of at most 64 characters each.
constexpr std::size_t kMaxNoteLines = 12;
constexpr std::size_t kMaxNoteLineLength = 64;  // Unicode code points
inline constexpr char kNoteTooManyLines[] = "Note cannot exceed {} lines";
inline constexpr char kNoteLineTooLong[] = "Line {} exceeds {} characters";
inline constexpr char kCannotSaveVault[] = "Cannot save vault: no passphrase configured";

// The vault key of a note: the site, "#" and the username, both as given.
std::string note_key(std::string_view site, std::string_view username);

// The note of the site and username, or nothing. Takes the vault's lock.
std::optional<SecretString> get_note(EnclaveStorage& storage, std::string_view site, std::string_view username);

// Checks the note rule. Lines are separated by "\n"; a "\r" just before it belongs to the break; a
// final "\n" ends the last line and opens no new one (so "a\n" is one line and "" none). A line's
// length is its number of code points (a malformed byte counts as one). Fails with "Note cannot
// exceed 12 lines" before looking at lengths, then with "Line {n} exceeds 64 characters" for the
// first line (1-based) that is too long.
Status validate_note(std::string_view note);

// Checks `text` with validate_note, then removes `key` when the text is empty, else stores it.
// On failure `notes` is unchanged.
Status put_note(NotesMap& notes, std::string_view key, std::string_view text);

// Stores the note (an empty one removes it) and saves the vault. Memory changes only when the
// vault was written, so a failed save leaves both as they were. Holds the vault's lock throughout,
// taking the session's locks inside it.
Status set_note_and_save(EnclaveStorage& storage, std::string_view site, std::string_view username,
                         std::string_view note);

// Removes the note of the site and username and saves the vault; as set_note_and_save otherwise.
Status delete_note(EnclaveStorage& storage, std::string_view site, std::string_view username);

// Removes every note of the site (every key that starts with the site and "#") and saves the
// vault; as set_note_and_save otherwise.
Status delete_site_notes(EnclaveStorage& storage, std::string_view site);

// Writes the whole vault to "vault.enc" (a version-1 blob of its JSON object under the storage key,
// through a temporary file and a rename, mode 0600). Fails with "Cannot save vault: no passphrase
// configured" without set-up data, "SESSION_EXPIRED" when the session has lapsed, or the file
// write's error; the old file then stays as it was. Holds the vault's lock while it writes.
Status save_notes_or_fail(EnclaveStorage& storage);

// Replaces the in-memory vault with the one in "vault.enc"; a missing file gives an empty vault.
// Fails with "No passphrase data configured" when there is a file but no set-up data,
// "Failed to decrypt vault: {}", "Failed to parse vault" or the file read's error; memory is then
// unchanged.
Status load_notes_vault(EnclaveStorage& storage);

// The keys of a text-keyed map, in its iteration order.
template <class Map>
std::vector<std::string> collect_map_keys(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.emplace_back(entry.first);
  return keys;
}

// A copy of the text stored under `key`, or nothing.
template <class Map>
std::optional<typename Map::mapped_type> lookup_string_entry(const Map& map, std::string_view key) {
  auto found = map.find(std::string(key));
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace hollistern::enclave::storage
