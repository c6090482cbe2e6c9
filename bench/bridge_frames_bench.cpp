// Sealing and opening one bridge frame beside OpenSSL's bare ChaCha20-Poly1305 of the same plaintext,
// at 1 KiB, 64 KiB and 1 MiB, registered in pairs so that each size prints its two rows together. The
// ratio of a pair is the cost of the framing (nonce, copy, Base64 both ways) on top of the cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hollistern/bridge_channel.h"

namespace {

constexpr std::array<std::size_t, 3> kSizes{1024, 64 * 1024, 1024 * 1024};

std::vector<std::uint8_t> plaintext_of(std::size_t n) {
  std::vector<std::uint8_t> text(n);
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<std::uint8_t>('a' + i % 26);
  return text;
}

const hollistern::SecretBuffer& session_key() {
  static const hollistern::SecretBuffer key =
      hollistern::bridge::derive_session_key(std::vector<std::uint8_t>(hollistern::bridge::kTokenBytes, 7));
  return key;
}

void BM_FrameSealOpen(benchmark::State& state) {
  const auto plaintext = plaintext_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto frame = hollistern::bridge::seal_frame(session_key().span(), plaintext);
    if (!frame) state.SkipWithError(frame.error().message().c_str());
    auto opened = hollistern::bridge::open_frame(session_key().span(), *frame);
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One pass of the cipher in one direction, nothing else: no nonce draw, no Base64, no locked memory.
bool bare_pass(int encrypt, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
               std::uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, session_key().data(), nonce, encrypt) != 1) {
    return false;
  }
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
  if (EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &written) != 1) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

void BM_BareAeadSealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto plaintext = plaintext_of(n);
  const std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  std::vector<std::uint8_t> sealed(n);
  std::vector<std::uint8_t> opened(n);
  for (auto _ : state) {
    if (!bare_pass(1, nonce.data(), plaintext.data(), n, sealed.data(), tag.data()) ||
        !bare_pass(0, nonce.data(), sealed.data(), n, opened.data(), tag.data())) {
      state.SkipWithError("OpenSSL refused");
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (std::size_t n : kSizes) {
    const auto arg = static_cast<std::int64_t>(n);
    benchmark::RegisterBenchmark("BM_FrameSealOpen", BM_FrameSealOpen)->Arg(arg)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_BareAeadSealOpen", BM_BareAeadSealOpen)->Arg(arg)->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
