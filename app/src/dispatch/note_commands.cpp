// Site note commands: own checks before the enclave client's lock, then one daemon exchange.
#include "dispatch/note_commands.h"

#include "enclave_client/methods.h"
#include "site_notes.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {
namespace {

// Both views point into the key passed to split_note_key, so that string must outlive them; the
// commands keep it as their parameter until they return.
struct NoteKey {
  std::string_view site;
  std::string_view username;
};

Result<NoteKey> split_note_key(std::string_view key) {
  // For "example.com#bob#2" the first "#" is at 11, giving site "example.com" and username
  // "bob#2". Either side may be empty: "example.com#" passes with an empty username.
  const std::size_t hash = key.find('#');
  if (hash == std::string_view::npos) return fail(std::string(kInvalidNoteKey));
  return NoteKey{key.substr(0, hash), key.substr(hash + 1)};
}

}  // namespace

Status save_site_note(const Call& call, Text key, SecretText note) {
  // A call wrong in both note and key gets the note's error.
  if (auto valid = site_notes::validate_note(note.view()); !valid) return valid;
  auto parts = split_note_key(key);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return set_note(client, parts->site, parts->username, note.view()); });
}

Result<std::optional<SecretString>> load_site_note(const Call& call, Text key) {
  // A key without "#" is an error, so null keeps its one meaning.
  auto parts = split_note_key(key);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return get_note(client, parts->site, parts->username); });
}

}  // namespace hollistern::app::dispatch
