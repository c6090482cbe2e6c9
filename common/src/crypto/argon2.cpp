// Argon2id through libargon2: the raw hash through its context interface, the PHC string and its
// check through the library's own encoder and verifier so the format is never hand-written here.
#include "hollistern/crypto/argon2.h"

#include <argon2.h>

#include <limits>
#include <string>

namespace hollistern::crypto {
namespace {

static_assert(kArgon2Version == ARGON2_VERSION_13);

constexpr std::size_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// libargon2 takes mutable pointers to inputs it only reads (it writes them only when asked to clear
// the password, which is never asked here); an empty input must still point somewhere.
std::uint8_t kEmpty[1] = {0};
std::uint8_t* input(ByteView bytes) { return bytes.empty() ? kEmpty : const_cast<std::uint8_t*>(bytes.data()); }

bool lengths_fit(ByteView password, ByteView salt, const Argon2Params& params) {
  return password.size() <= kMaxLength && salt.size() <= kMaxLength && params.output_size <= kMaxLength;
}

Error library_error(int code) { return Error(argon2_error_message(code)); }

}  // namespace

namespace detail {

Result<SecretBuffer> argon2id_raw_with(ByteView password, ByteView salt, ByteView secret, ByteView associated_data,
                                       const Argon2Params& params) {
  constexpr char kContext[] = "Failed to hash with Argon2id";
  if (!lengths_fit(password, salt, params) || secret.size() > kMaxLength || associated_data.size() > kMaxLength) {
    return fail(kContext, Error("input too long"));
  }
  SecretBuffer out(params.output_size);
  argon2_context ctx{};
  ctx.out = out.empty() ? kEmpty : out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = input(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = input(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = input(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = input(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return fail(kContext, library_error(rc));
  return out;
}

}  // namespace detail

Result<SecretBuffer> argon2id_raw(ByteView password, ByteView salt, const Argon2Params& params) {
  return detail::argon2id_raw_with(password, salt, {}, {}, params);
}

Result<std::string> argon2id_encode(ByteView password, ByteView salt, const Argon2Params& params) {
  constexpr char kContext[] = "Failed to encode Argon2id hash";
  if (!lengths_fit(password, salt, params)) return fail(kContext, Error("input too long"));
  const std::size_t size = argon2_encodedlen(params.iterations, params.memory_kib, params.parallelism,
                                             static_cast<std::uint32_t>(salt.size()),
                                             static_cast<std::uint32_t>(params.output_size), Argon2_id);
  std::string encoded(size, '\0');  // `size` counts the terminating NUL
  const int rc =
      argon2id_hash_encoded(params.iterations, params.memory_kib, params.parallelism, input(password), password.size(),
                            input(salt), salt.size(), params.output_size, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(kContext, library_error(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

Result<bool> argon2id_verify(std::string_view encoded, ByteView password) {
  constexpr char kContext[] = "Failed to verify Argon2id hash";
  if (password.size() > kMaxLength) return fail(kContext, Error("input too long"));
  if (encoded.find('\0') != std::string_view::npos) return fail(kContext, Error("malformed hash string"));
  const std::string terminated(encoded);  // the library reads a C string
  const int rc = ::argon2id_verify(terminated.c_str(), input(password), password.size());
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return fail(kContext, library_error(rc));
}

}  // namespace hollistern::crypto
