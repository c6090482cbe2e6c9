// The TPM tier against the test environment's own swtpm: sealing creates or reuses the wrapping key,
// unsealing returns the seed, and every way an unseal can fail reads as the callers expect. tpm2-tools
// and openssl act as independent clients of the same key; swtpm serves one connection at a time,
// so they only run while no context of ours is open.
#include "storage/tpm.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hollistern/file_io.h"
#include "hollistern/testing/scoped_env.h"
#include "hollistern/testing/support.h"

namespace hollistern::enclave::storage {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

const std::string kKeyHandle = "0x81000002";

using hollistern::testing::ScopedEnv;

crypto::Bytes test_seed(std::uint8_t first) {
  crypto::Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i * 7);
  return seed;
}

crypto::Bytes read_bytes(const fs::path& path) {
  const std::string text = testing::read_file(path);
  return crypto::Bytes(text.begin(), text.end());
}

void write_bytes(const fs::path& path, const crypto::Bytes& bytes) {
  ASSERT_TRUE(file_io::write_replacing(path, bytes, 0600));
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Quietly: an empty handle is an expected answer, not an error worth printing.
bool key_present() {
  return run_command({"sh", "-c", "tpm2_readpublic -c " + kKeyHandle + " >/dev/null 2>&1"}).status == 0;
}

// The handles of one kind that the TPM holds right now, as tpm2_getcap lists them.
std::string tpm_handles(const std::string& kind) {
  auto listing = run_command({"tpm2_getcap", kind});
  EXPECT_EQ(listing.status, 0) << "tpm2_getcap " << kind;
  return listing.out;
}

// The wrapping key's public part as PEM, for openssl to encrypt to.
fs::path export_public_key() {
  const fs::path pem = fs::temp_directory_path() / "wrapping-key.pem";
  auto exported = run_command({"tpm2_readpublic", "-c", kKeyHandle, "-f", "pem", "-o", pem.string()});
  EXPECT_EQ(exported.status, 0);
  return pem;
}

// `plaintext` encrypted by openssl with RSA-OAEP-SHA-256 and an empty label to the wrapping key.
crypto::Bytes openssl_encrypt(const crypto::Bytes& plaintext) {
  const fs::path pem = export_public_key();
  const fs::path in = fs::temp_directory_path() / "plain.bin";
  const fs::path out = fs::temp_directory_path() / "cipher.bin";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(plaintext.data()), static_cast<std::streamsize>(plaintext.size()));
  auto encrypted = run_command({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pem.string(), "-pkeyopt",
                                "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-in", in.string(), "-out",
                                out.string()});
  EXPECT_EQ(encrypted.status, 0);
  return read_bytes(out);
}

class TpmTest : public ::testing::Test {
 protected:
  // Every test starts without a sealed file and without the wrapping key.
  void SetUp() override {
    auto path = master_seed_tpm_path();
    ASSERT_TRUE(path) << path.error().message();
    path_ = *path;
    ASSERT_TRUE(file_io::remove_if_present(path_));
    if (key_present()) {
      ASSERT_EQ(run_command({"tpm2_evictcontrol", "-C", "o", "-c", kKeyHandle}).status, 0);
    }
  }

  // Whatever a test did, success or failure, the TPM must be left without transient objects or
  // sessions: without a resource manager a leaked one stays until the TPM runs out of slots.
  void TearDown() override {
    EXPECT_EQ(tpm_handles("handles-transient"), "");
    EXPECT_EQ(tpm_handles("handles-loaded-session"), "");
    EXPECT_EQ(tpm_handles("handles-saved-session"), "");
  }

  void seal(const crypto::Bytes& seed) {
    auto sealed = seal_master_seed(seed);
    ASSERT_TRUE(sealed) << sealed.error().chain();
  }

  fs::path path_;
};

TEST_F(TpmTest, FirstSealCreatesTheWrappingKeyAndUnsealReturnsTheSeed) {
  ASSERT_FALSE(key_present());
  const crypto::Bytes seed = test_seed(1);
  seal(seed);

  ASSERT_TRUE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(path_), kSealedSeedSize);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A primary key is a function of the owner seed and its template, so tpm2-tools, given the
  // template in its own words, must arrive at the very same key (the name covers every field).
  auto key = run_command({"tpm2_readpublic", "-c", kKeyHandle});
  ASSERT_EQ(key.status, 0);
  EXPECT_NE(key.out.find("fixedtpm|fixedparent|sensitivedataorigin|userwithauth|decrypt"), std::string::npos)
      << key.out;
  const fs::path reference = fs::temp_directory_path() / "reference.ctx";
  auto created =
      run_command({"tpm2_createprimary", "-C", "o", "-G", "rsa2048:oaep-sha256:null", "-a",
                   "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|decrypt", "-c", reference.string()});
  ASSERT_EQ(created.status, 0);
  auto expected = run_command({"tpm2_readpublic", "-c", reference.string()});
  // tpm2-tools leave what they load behind when no resource manager cleans up after them.
  ASSERT_EQ(run_command({"tpm2_flushcontext", "-t"}).status, 0);
  EXPECT_EQ(first_line(key.out), first_line(expected.out));

  auto unsealed = unseal_master_seed();
  ASSERT_TRUE(unsealed) << unsealed.error().chain();
  EXPECT_TRUE(unsealed->equals(seed));
}

bool contains(const crypto::Bytes& haystack, const crypto::Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The TPM's traffic, recorded by tpm2-tss's pcap TCTI in front of the real one, never holds the
// seed: it goes to the TPM and comes back encrypted by the salted session.
TEST_F(TpmTest, TheSeedNeverCrossesTheBusInTheClear) {
  const std::string tcti = std::getenv(kTctiVariable);
  ScopedEnv recording(kTctiVariable, ("pcap:" + tcti).c_str());
  const crypto::Bytes seed = test_seed(9);
  const fs::path seal_capture = fs::temp_directory_path() / "seal.pcap";
  const fs::path unseal_capture = fs::temp_directory_path() / "unseal.pcap";
  {
    ScopedEnv capture("TCTI_PCAP_FILE", seal_capture.c_str());
    seal(seed);
  }
  {
    ScopedEnv capture("TCTI_PCAP_FILE", unseal_capture.c_str());
    auto unsealed = unseal_master_seed();
    ASSERT_TRUE(unsealed) << unsealed.error().chain();
    EXPECT_TRUE(unsealed->equals(seed));
  }
  const crypto::Bytes sealed = read_bytes(path_);
  const crypto::Bytes sent = read_bytes(seal_capture);
  const crypto::Bytes received = read_bytes(unseal_capture);
  // The recordings are real: the ciphertext, which is no secret, appears in both in the clear.
  EXPECT_TRUE(contains(sent, sealed));
  EXPECT_TRUE(contains(received, sealed));
  EXPECT_FALSE(contains(sent, seed));
  EXPECT_FALSE(contains(received, seed));
}

TEST_F(TpmTest, SealingAgainReusesTheKeyAndReplacesTheFile) {
  seal(test_seed(1));
  const crypto::Bytes first_blob = read_bytes(path_);
  const std::string first_key = run_command({"tpm2_readpublic", "-c", kKeyHandle}).out;

  const crypto::Bytes second = test_seed(2);
  seal(second);
  EXPECT_NE(read_bytes(path_), first_blob);
  EXPECT_EQ(run_command({"tpm2_readpublic", "-c", kKeyHandle}).out, first_key);
  auto unsealed = unseal_master_seed();
  ASSERT_TRUE(unsealed) << unsealed.error().chain();
  EXPECT_TRUE(unsealed->equals(second));

  // The same key still opens the first file: nothing was re-created.
  write_bytes(path_, first_blob);
  unsealed = unseal_master_seed();
  ASSERT_TRUE(unsealed) << unsealed.error().chain();
  EXPECT_TRUE(unsealed->equals(test_seed(1)));
}

TEST_F(TpmTest, OnlyTheFirst32BytesOfTheSeedAndTheFirst256OfTheFileCount) {
  crypto::Bytes longer = test_seed(3);
  longer.resize(48, 0xee);
  seal(longer);
  crypto::Bytes blob = read_bytes(path_);
  blob.insert(blob.end(), {0xde, 0xad, 0xbe, 0xef});
  write_bytes(path_, blob);
  auto unsealed = unseal_master_seed();
  ASSERT_TRUE(unsealed) << unsealed.error().chain();
  EXPECT_TRUE(unsealed->equals(test_seed(3)));

  auto short_seed = seal_master_seed(crypto::Bytes(31, 1));
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().message(), "TPM seal: Master seed must be at least 32 bytes, got 31");
}

// A ciphertext made outside the TPM, by openssl to the exported public key, decrypts like our own:
// the scheme is plain RSA-OAEP-SHA-256 with an empty label, and only the plaintext's length decides.
TEST_F(TpmTest, UnsealsForeignCiphertextsByPlaintextLength) {
  seal(test_seed(4));
  struct Case {
    std::size_t plaintext_size;
    std::string error;  // empty: the first 32 bytes come back
  };
  for (const auto& c : std::vector<Case>{{16, "TPM unwrap: TPM unwrap: short plaintext (16 bytes)"},
                                         {31, "TPM unwrap: TPM unwrap: short plaintext (31 bytes)"},
                                         {32, ""},
                                         {40, ""}}) {
    SCOPED_TRACE(c.plaintext_size);
    crypto::Bytes plaintext = test_seed(5);
    plaintext.resize(c.plaintext_size, 0x5a);
    write_bytes(path_, openssl_encrypt(plaintext));
    auto unsealed = unseal_master_seed();
    if (c.error.empty()) {
      ASSERT_TRUE(unsealed) << unsealed.error().chain();
      EXPECT_TRUE(unsealed->equals(crypto::ByteView(plaintext).first(32)));
    } else {
      ASSERT_FALSE(unsealed);
      EXPECT_EQ(unsealed.error().message(), c.error);
    }
  }
}

TEST_F(TpmTest, UnsealFailuresNameTheirStep) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;  // runs after a successful seal
    std::string text;
    bool whole;  // the text is the whole message, else its start
  };
  const std::vector<Case> cases = {
      {"missing file", [](const fs::path& p) { fs::remove(p); },
       "TPM unwrap: Read TPM blob: " + path_.string() + ": No such file or directory", true},
      {"unreadable file",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "TPM unwrap: Read TPM blob: Failed to read " + path_.string(), true},
      {"empty file", [](const fs::path& p) { write_bytes(p, {}); },
       "TPM unwrap: TPM blob corrupt: expected 256 bytes, got 0", true},
      {"one byte short",
       [](const fs::path& p) {
         crypto::Bytes blob = read_bytes(p);
         blob.pop_back();
         write_bytes(p, blob);
       },
       "TPM unwrap: TPM blob corrupt: expected 256 bytes, got 255", true},
      {"flipped byte",
       [](const fs::path& p) {
         crypto::Bytes blob = read_bytes(p);
         blob[100] ^= 0x01;
         write_bytes(p, blob);
       },
       "TPM unwrap: TPM RSA decrypt: ", false},
      {"no wrapping key",
       [](const fs::path&) {
         ASSERT_EQ(run_command({"tpm2_evictcontrol", "-C", "o", "-c", kKeyHandle}).status, 0);
       },
       "TPM unwrap: tr_from_tpm_public(0x81000002): ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seal(test_seed(6));
    c.arrange(path_);
    auto unsealed = unseal_master_seed();
    ASSERT_FALSE(unsealed);
    if (c.whole) {
      EXPECT_EQ(unsealed.error().message(), c.text);
    } else {
      EXPECT_EQ(unsealed.error().message().substr(0, c.text.size()), c.text) << unsealed.error().message();
      EXPECT_GT(unsealed.error().message().size(), c.text.size());
    }
    if (fs::is_directory(path_)) fs::remove(path_);
  }
}

TEST_F(TpmTest, WithoutADataDirectoryNothingIsTouched) {
  ScopedEnv no_data_home("XDG_DATA_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  auto unsealed = unseal_master_seed();
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().message(), "TPM unwrap: Cannot determine XDG_DATA_HOME");
  auto sealed = seal_master_seed(test_seed(7));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "TPM seal: Cannot determine XDG_DATA_HOME");
  EXPECT_FALSE(key_present());
}

// A TPM that cannot be reached is an error text, never a crash, and the text names the TCTI tried.
TEST_F(TpmTest, AnUnreachableTpmIsAnErrorNamingTheTcti) {
  seal(test_seed(8));
  struct Case {
    const char* variable;  // null: unset
    std::string tcti;  // the one that must be named
  };
  std::vector<Case> cases = {{"swtpm:path=/nonexistent/tpm.sock", "swtpm:path=/nonexistent/tpm.sock"}};
  if (!fs::exists("/dev/tpmrm0")) {
    cases.push_back({nullptr, "device:/dev/tpmrm0"});
    cases.push_back({"", "device:/dev/tpmrm0"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable == nullptr ? "(unset)" : c.variable);
    ScopedEnv tcti(kTctiVariable, c.variable);
    const std::string opening = "Cannot open the TPM through \"" + c.tcti + "\": ";
    auto context = tpm_open_context();
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message().substr(0, opening.size()), opening) << context.error().message();
    auto unsealed = unseal_master_seed();
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().message(), "TPM unwrap: " + context.error().message());
    auto sealed = seal_master_seed(test_seed(8));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "TPM seal: " + context.error().message());
  }
}

// A device the user may not open points at the "tss" group. Root opens anything, so the check runs
// in a child that gives up root first.
TEST_F(TpmTest, ADeviceWithoutPermissionNamesTheTssGroup) {
  const fs::path device = fs::temp_directory_path() / "tpmrm-denied";
  write_bytes(device, {});
  fs::permissions(device, fs::perms::none);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The nobody account of Debian; only needed when the tests run as root.
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(2);
    }
    ::setenv(kTctiVariable, ("device:" + device.string()).c_str(), 1);
    auto context = tpm_open_context();
    const std::string text = context ? "opened" : context.error().message();
    const bool written = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "Permission denied opening the TPM device " + device.string() +
                      ": the user must be a member of the \"tss\" group (sudo usermod -aG tss $USER, then log in "
                      "again)");
}

}  // namespace
}  // namespace hollistern::enclave::storage
