// The TPM tier: the master seed sealed under an RSA-2048 key that never leaves the TPM. The seed
// is RSA-OAEP-SHA-256 encrypted to the persistent key at kWrappingKeyHandle and kept in
// "master_seed.tpm"; every password derivation asks the TPM to decrypt it again, over a session
// salted with that key and with parameter encryption, so the seed never crosses the bus in clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::enclave::storage {

// The persistent handle of the wrapping key, in the owner's range of persistent objects.
constexpr std::uint32_t kWrappingKeyHandle = 0x81000002;
// One RSA-2048 ciphertext.
constexpr std::size_t kSealedSeedSize = 256;
// The TCTI used when $TARNWICK_TPM_TCTI is unset or empty: the kernel's resource manager.
inline constexpr char kDefaultTcti[] = "device:/dev/tpmrm0";
inline constexpr char kTctiVariable[] = "TARNWICK_TPM_TCTI";

// An open ESAPI context with its TCTI; closing is idempotent and happens on destruction.
class TpmContext {
 public:
  struct State;
  explicit TpmContext(std::unique_ptr<State> state);
  TpmContext(TpmContext&&) noexcept;
  TpmContext& operator=(TpmContext&&) noexcept;
  ~TpmContext();
  // Ends the connection to the TPM (a TPM without a resource manager serves one at a time); safe
  // to call more than once; state() must not be used afterwards.
  void close();
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Opens the TPM named by $TARNWICK_TPM_TCTI, else kDefaultTcti. When the device cannot be opened
// for lack of rights, the text says that the user must be in the "tss" group.
Result<TpmContext> tpm_open_context();

// The path of the sealed seed, data_dir()/"master_seed.tpm"; fails with "Cannot determine
// XDG_DATA_HOME".
Result<std::filesystem::path> master_seed_tpm_path();

// Encrypts the first 32 bytes of `seed` to the wrapping key (created and made persistent when the
// handle is empty) and replaces "master_seed.tpm" with the 256-byte ciphertext (mode 0600). The
// seed reaches the TPM only encrypted by a session salted with that key. Every failure reads
// "TPM seal: {}" around: "Master seed must be at least 32 bytes, got {}"; the path's error; the
// context's error; the key's creation or loading; "TPM RSA encrypt: {}"; the file's write error.
Status seal_master_seed(crypto::ByteView seed);

// The master seed unsealed from "master_seed.tpm". Every failure reads "TPM unwrap: {}" around:
//   the path's error; "Read TPM blob: {}"; "TPM blob corrupt: expected 256 bytes, got {}";
//   the context's error; "tr_from_tpm_public(0x81000002): {}"; "TPM RSA decrypt: {}";
//   "TPM unwrap: short plaintext ({} bytes)".
// Bytes past the first 256 are ignored.
Result<SecretBuffer> unseal_master_seed();

}  // namespace hollistern::enclave::storage
