// The token file and the socket file.
#include "bridge/bridge_files.h"

#include <unistd.h>

#include "bridge/server.h"
#include "hollistern/bridge_channel.h"
#include "hollistern/bridge_socket.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/random.h"
#include "hollistern/file_io.h"
#include "hollistern/paths.h"
#include "hollistern/text.h"

namespace hollistern::app::bridge {

// Makes the bridge token and manages its file, whose directory both writing and removal take from
// ws_token_dir. Making and writing are separate steps, so the caller can write the same token
// again.
Result<SecretBuffer> generate_ws_token() {
  auto bytes = crypto::random_secret(hollistern::bridge::kTokenBytes);
  if (!bytes) return fail_composed("Failed to make the bridge token", bytes.error());
  return codec::hex_encode_secret(bytes->span());
}

std::optional<std::filesystem::path> ws_token_dir() {
  auto runtime = paths::env("XDG_RUNTIME_DIR");
  // The variable is only tested here; the path itself comes from socket_directory().
  if (!runtime || !text::is_valid_utf8(*runtime)) return std::nullopt;
  return hollistern::bridge::socket_directory();
}

Status write_token_file(const SecretBuffer& token) {
  const auto dir = ws_token_dir();
  // Counts as success, so the Status does not tell the caller whether a file exists.
  if (!dir) return {};
  // Before the write, so that the token lands only in a directory already made private.
  if (auto made = hollistern::bridge::ensure_private_directory(*dir); !made) {
    return fail_composed("Failed to write the bridge token file", made.error());
  }
  if (auto written = file_io::write_replacing(*dir / kTokenFileName, token.span(), 0600); !written) {
    return fail_composed("Failed to write the bridge token file", written.error());
  }
  return {};
}

void remove_bridge_files() {
  // Without a token directory only this step is skipped; the socket is still unlinked.
  if (auto dir = ws_token_dir()) (void)::unlink((*dir / kTokenFileName).c_str());  // gone already is fine
  (void)::unlink(get_ipc_socket_path().c_str());  // likewise
}

}  // namespace hollistern::app::bridge
