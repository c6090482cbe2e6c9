// The notes vault, its note rule and its encrypted file.
#include "storage/notes.h"

#include <fmt/format.h>

#include "crypto/blob.h"
#include "hollistern/file_io.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_buffer.h"
#include "hollistern/text.h"
#include "storage/files.h"

namespace hollistern::enclave::storage {
namespace {

constexpr char kNoteKeySeparator = '#';
constexpr unsigned kVaultFileMode = 0600;

// Splits without copying: the views point into `note` and are valid only while its text is.
// "a\r\n\nb" gives "a", "" and "b", so blank lines count towards the limit.
std::vector<std::string_view> note_lines(std::string_view note) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Testing before each round is what keeps a final break from opening a line: after "a\n" `start`
  // is 2, the size, and the loop ends.
  while (start < note.size()) {
    const std::size_t end = note.find('\n', start);
    std::string_view line = note.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Without a "\n" behind it, a "\r" at the end of the note is ordinary text and counts towards
    // the line's length.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t code_points(std::string_view line) {
  std::size_t count = 0;
  // Steps by whole sequences, not bytes: "né" is three bytes but two steps, so accented text gets
  // the same room as plain ASCII.
  for (std::size_t i = 0; i < line.size(); i += text::next_utf8(line, i).size) ++count;
  return count;
}

// The vault file under the held storage key. The caller holds the vault's lock, so two saves
// cannot interleave and the file always matches some state memory has held.
Status write_vault(EnclaveStorage& storage, const NotesMap& notes) {
  auto key = retrieve_master_key(storage);
  if (!key) return std::unexpected(key.error());
  // An error above, such as a lapsed session, is passed on as it is; an empty result means there
  // is no key at all, and the save stops before touching the file.
  if (!*key) return fail(kCannotSaveVault);
  auto path = config_file(kVaultFile);
  if (!path) return std::unexpected(path.error());
  const SecretString json = json::to_json(notes);
  auto blob = encrypt_blob((*key)->span(), crypto::bytes_of(json));
  if (!blob) return std::unexpected(blob.error());
  return file_io::write_replacing(*path, *blob, kVaultFileMode);
}

// Applies `change` to a copy of the vault, writes the copy, and only then makes it the vault.
template <class Change>
Status change_and_save(EnclaveStorage& storage, Change&& change) {
  // Held until the return, file write included, so no other change can start from a copy that this
  // one is about to replace.
  auto notes = storage.notes.lock();
  NotesMap changed = *notes;
  // A refused change, such as a note of 13 lines, ends here with neither file nor memory touched.
  if (Status applied = change(changed); !applied) return applied;
  if (Status saved = write_vault(storage, changed); !saved) return saved;
  *notes = std::move(changed);
  return {};
}

}  // namespace

std::string note_key(std::string_view site, std::string_view username) {
  std::string key;
  key.reserve(site.size() + 1 + username.size());
  key.append(site).push_back(kNoteKeySeparator);
  key.append(username);
  return key;
}

std::optional<SecretString> get_note(EnclaveStorage& storage, std::string_view site, std::string_view username) {
  // The lock is a temporary that lasts to the end of the full expression, so the note is copied
  // out before the vault is released.
  return lookup_string_entry(*storage.notes.lock(), note_key(site, username));
}

Status validate_note(std::string_view note) {
  const auto lines = note_lines(note);
  if (lines.size() > kMaxNoteLines) return fail(fmt::format(kNoteTooManyLines, kMaxNoteLines));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (code_points(lines[i]) > kMaxNoteLineLength) {
      return fail(fmt::format(kNoteLineTooLong, i + 1, kMaxNoteLineLength));
    }
  }
  return {};
}

Status put_note(NotesMap& notes, std::string_view key, std::string_view text) {
  if (Status valid = validate_note(text); !valid) return valid;
  // Only a text of no bytes removes the note; "\n" is one blank line and is stored. Removing a key
  // that is not there succeeds.
  if (text.empty()) {
    notes.erase(std::string(key));
  } else {
    notes.insert_or_assign(std::string(key), SecretString(text));
  }
  return {};
}

Status set_note_and_save(EnclaveStorage& storage, std::string_view site, std::string_view username,
                         std::string_view note) {
  const std::string key = note_key(site, username);
  return change_and_save(storage, [&](NotesMap& notes) { return put_note(notes, key, note); });
}

Status delete_note(EnclaveStorage& storage, std::string_view site, std::string_view username) {
  const std::string key = note_key(site, username);
  return change_and_save(storage, [&](NotesMap& notes) -> Status {
    notes.erase(key);
    return {};
  });
}

Status delete_site_notes(EnclaveStorage& storage, std::string_view site) {
  // The separator ends the prefix, so clearing "a.com" matches "a.com#bob" but leaves
  // "a.com.au#bob" alone.
  const std::string prefix = note_key(site, "");
  return change_and_save(storage, [&](NotesMap& notes) -> Status {
    std::erase_if(notes, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    return {};
  });
}

Status save_notes_or_fail(EnclaveStorage& storage) {
  auto notes = storage.notes.lock();
  return write_vault(storage, *notes);
}

Status load_notes_vault(EnclaveStorage& storage) {
  auto path = config_file(kVaultFile);
  if (!path) return std::unexpected(path.error());
  auto bytes = file_io::read_if_present(*path);
  if (!bytes) return std::unexpected(bytes.error());
  NotesMap loaded;
  if (*bytes) {
    // The key is asked for only when there is a file to open, so a start before any set-up loads
    // an empty vault instead of failing.
    auto key = retrieve_master_key(storage);
    if (!key) return std::unexpected(key.error());
    if (!*key) return fail(ErrorKind::NoPassphraseData, kNoPassphraseData);
    auto plain = decrypt_blob((*key)->span(), **bytes);
    if (!plain) return fail_composed("Failed to decrypt vault", plain.error());
    auto parsed = json::from_json_text<NotesMap>(plain->view());
    // The reader's text can quote the value it refused, which would be note text: keep it out.
    if (!parsed) return fail("Failed to parse vault");
    loaded = std::move(*parsed);
  }
  *storage.notes.lock() = std::move(loaded);
  return {};
}

}  // namespace hollistern::enclave::storage
