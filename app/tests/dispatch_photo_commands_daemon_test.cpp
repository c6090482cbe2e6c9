// The verification photo commands against the real daemon: the size limit before the enclave
// client, and the plain copy in the shell's data directory: moved into a daemon that has no photo
// (only when it is at most 1 MiB and the daemon takes it), removed after a store or a delete, kept
// when the daemon refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "dispatch/photo_commands.h"
#include "hollistern/paths.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;
using testing::set_up_daemon;

// An 8 by 8 PNG, which the daemon's image store decodes.
Bytes small_png() {
  return *codec::hex_decode(
      "89504e470d0a1a0a0000000d49484452000000080000000808020000004b6d29dc0000001149444154789c631068f88015310c2d0900"
      "4af36001cd5f442b0000000049454e44ae426082");
}

std::string photo_body(const Bytes& photo) { return R"({"photoData":)" + testing::json_text(photo) + "}"; }

class PhotoCommandsWithTheDaemon : public ::testing::Test {
 protected:
  PhotoCommandsWithTheDaemon() : harness(set_up_daemon(/*unlocked_once=*/false)) {
    // Storing and deleting the photo need the unlocked application.
    harness.session().unlock();
    auto dir = shell_data_dir();
    EXPECT_TRUE(dir);
    plain_copy = *dir / kPlainPhotoFile;
    std::filesystem::create_directories(*dir);
    std::filesystem::remove(plain_copy);
  }

  void write_plain_copy(const Bytes& bytes) {
    std::ofstream(plain_copy, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  CommandHarness harness;
  std::filesystem::path plain_copy;
};

TEST_F(PhotoCommandsWithTheDaemon, TheSizeLimitComesBeforeTheDaemon) {
  EXPECT_EQ(outcome(harness.invoke("save_verification_photo", photo_body(Bytes(kMaxPhotoBytes + 1, 0)))),
            "error: Photo too large. Maximum 1MB allowed.");
  EXPECT_EQ(outcome(harness.invoke("has_verification_photo")), "ok false");
  // At the limit, and empty, the photo reaches the daemon, which takes any bytes.
  EXPECT_EQ(outcome(harness.invoke("save_verification_photo", photo_body(Bytes(kMaxPhotoBytes, 0)))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("has_verification_photo")), "ok true");
  EXPECT_EQ(outcome(harness.invoke("save_verification_photo", photo_body({}))), "ok null");
}

TEST_F(PhotoCommandsWithTheDaemon, APlainCopyIsMovedIntoADaemonWithoutAPhoto) {
  EXPECT_EQ(outcome(harness.invoke("load_verification_photo")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("has_verification_photo")), "ok false");

  write_plain_copy(small_png());
  EXPECT_EQ(outcome(harness.invoke("has_verification_photo")), "ok false");
  EXPECT_EQ(outcome(harness.invoke("load_verification_photo")), "ok " + testing::json_text(small_png()));
  EXPECT_FALSE(std::filesystem::exists(plain_copy));
  EXPECT_EQ(outcome(harness.invoke("has_verification_photo")), "ok true");
  const auto again = outcome(harness.invoke("load_verification_photo"));
  EXPECT_TRUE(again.starts_with("ok [")) << again;

  // With a photo in the daemon a plain copy is left alone by a load, and removed by a delete.
  write_plain_copy(small_png());
  EXPECT_TRUE(outcome(harness.invoke("load_verification_photo")).starts_with("ok ["));
  EXPECT_TRUE(std::filesystem::exists(plain_copy));
  EXPECT_EQ(outcome(harness.invoke("delete_verification_photo")), "ok null");
  EXPECT_FALSE(std::filesystem::exists(plain_copy));
  EXPECT_EQ(outcome(harness.invoke("has_verification_photo")), "ok false");
}

TEST_F(PhotoCommandsWithTheDaemon, APlainCopyTooLargeOrRefusedStaysWhereItIs) {
  const Bytes too_large(kMaxPhotoBytes + 1, 7);
  write_plain_copy(too_large);
  EXPECT_EQ(outcome(harness.invoke("load_verification_photo")), "ok null");
  EXPECT_EQ(std::filesystem::file_size(plain_copy), kMaxPhotoBytes + 1);
  EXPECT_EQ(outcome(harness.invoke("has_verification_photo")), "ok false");

  // A file where the daemon keeps its photo's directory makes it refuse every store, while a load
  // still answers that it has none.
  const auto daemon_dir = *paths::data_home() / "Hollistern";
  const auto aside = daemon_dir.string() + ".aside";
  if (std::filesystem::exists(daemon_dir)) std::filesystem::rename(daemon_dir, aside);
  std::ofstream(daemon_dir).put('x');
  write_plain_copy(small_png());
  EXPECT_EQ(outcome(harness.invoke("load_verification_photo")), "ok null");
  EXPECT_TRUE(std::filesystem::exists(plain_copy));
  EXPECT_TRUE(outcome(harness.invoke("save_verification_photo", photo_body(small_png())))
                  .starts_with("error: Failed to store verification image: "));
  EXPECT_TRUE(std::filesystem::exists(plain_copy));

  std::filesystem::remove(daemon_dir);
  if (std::filesystem::exists(aside)) std::filesystem::rename(aside, daemon_dir);
  EXPECT_EQ(outcome(harness.invoke("save_verification_photo", photo_body(small_png()))), "ok null");
  EXPECT_FALSE(std::filesystem::exists(plain_copy));
  EXPECT_EQ(outcome(harness.invoke("has_verification_photo")), "ok true");
}

}  // namespace
}  // namespace hollistern::app::dispatch
