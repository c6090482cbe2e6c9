// The verification photo: the stamp's code and pixels, what a store writes for each kind of photo,
// the encrypted file and key entry, and stores that fail or are cut short half way. The decoders and
// the encoder have their own test (image_codec_test.cpp).
#include "storage/verification_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crypto/keys.h"
#include "enclave_testing/pictures.h"
#include "enclave_testing/sample_answers.h"
#include "hollistern/file_io.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/scoped_env.h"
#include "hollistern/testing/support.h"
#include "image/image_codec.h"
#include "storage/keyring.h"

namespace hollistern::enclave::storage {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using enclave::testing::convert;
using enclave::testing::kGrey;
using enclave::testing::oracle_rgb;
using enclave::testing::pixel_at;
using enclave::testing::Rgb;
using enclave::testing::sample_answers;
using enclave::testing::solid_picture;
using enclave::testing::solid_png;

// ---- fixtures ----------------------------------------------------------------------------------

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// ---- the stamp ---------------------------------------------------------------------------------

// The stamp code computed step by step from its definition, apart from the module's own code.
crypto::Sha256Digest expected_code(const PassphraseData& a, const Bytes& photo) {
  std::string answers(a.isbn.view());
  answers.push_back('\0');
  for (std::uint16_t page : {a.page1, a.page2}) {
    answers.push_back(static_cast<char>(page & 0xFF));
    answers.push_back(static_cast<char>(page >> 8));
  }
  answers.push_back('\0');
  answers += a.template1;
  answers.push_back('\0');
  answers += a.template2;
  auto answer_key = crypto::hmac_sha256(crypto::bytes_of(kSigningKeyLabel), crypto::bytes_of(answers)).value();
  auto stamp_key = crypto::hmac_sha256(answer_key, crypto::bytes_of(kStampLabel)).value();
  return crypto::hmac_sha256(stamp_key, crypto::sha256(photo).value()).value();
}

TEST(VerificationStamp, CodeComesFromTheAnswersAndThePhotoBytes) {
  const Bytes photo = random_bytes(300, 7);
  const PassphraseData answers = sample_answers();
  const auto code = stamp_code(answers, photo);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, expected_code(answers, photo));
  EXPECT_EQ(*code, stamp_code(answers, photo).value());

  Bytes one_byte_off = photo;
  one_byte_off[150] ^= 1;
  EXPECT_NE(stamp_code(answers, one_byte_off).value(), *code);
  PassphraseData other[5] = {answers, answers, answers, answers, answers};
  other[0].isbn += "0";
  other[1].page1 += 1;
  other[2].page2 += 256;  // the high byte of the second page
  other[3].template1 += " ";
  other[4].template2 = "x";
  for (const auto& changed : other) EXPECT_NE(stamp_code(changed, photo).value(), *code);
}

TEST(VerificationStamp, CellAndFitFollowTheShorterSide) {
  struct Case {
    std::uint32_t width, height, cell;
    bool fits;
  };
  const Case cases[] = {
      {52, 100, 5, false},  // 52 < 8 * 5 + 13
      {53, 100, 5, true},   {60, 20, 5, true},    {60, 12, 5, false},  // 12 < 5 + 8
      {60, 13, 5, true},    {1000, 83, 5, true},  {84, 84, 6, true},    {223, 400, 15, true},
      {224, 224, 16, true}, {500, 400, 16, true}, {140, 400, 10, true}, {141, 24, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(stamp_cell(c.width, c.height), c.cell);
    image::RgbaImage picture{c.width, c.height, std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4, 0xFF)};
    const auto before = picture.pixels;
    EXPECT_EQ(draw_stamp(picture, crypto::Sha256Digest{}), c.fits);
    EXPECT_EQ(picture.pixels != before, c.fits);
  }
}

// A code whose bytes are 0, 9, 18, ...: the first squares have channels below 80, the later ones not.
crypto::Sha256Digest ramp_code() {
  crypto::Sha256Digest code{};
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 9);
  return code;
}

Rgb square_colour(const crypto::Sha256Digest& code, int i) {
  auto level = [&](int channel) { return std::max<int>(code[4 * i + channel], kStampMinLevel); };
  return {level(0), level(1), level(2)};
}

TEST(VerificationStamp, DrawsTheBarAndSquaresAtTheirPixelsOnly) {
  constexpr Rgb kWhite{255, 255, 255};
  constexpr Rgb kBar{kStampBarLevel, kStampBarLevel, kStampBarLevel};
  const auto code = ramp_code();
  image::RgbaImage picture{500, 400, std::vector<std::uint8_t>(500 * 400 * 4, 0xFF)};
  ASSERT_TRUE(draw_stamp(picture, code));

  struct Probe {
    std::uint32_t x, y;
    Rgb colour;
  };
  const Probe probes[] = {
      {4, 378, kBar},
      {140, 378, kBar},
      {4, 395, kBar},
      {140, 395, kBar},  // the bar's corners
      {3, 378, kWhite},
      {141, 378, kWhite},
      {4, 377, kWhite},
      {4, 396, kWhite},  // just outside
      {21, 379, kBar},
      {21, 394, kBar},
      {123, 386, kBar},
      {139, 378, kBar},  // gaps and rims
      {5, 379, square_colour(code, 0)},
      {20, 394, square_colour(code, 0)},
      {22, 379, square_colour(code, 1)},
      {124, 379, square_colour(code, 7)},
      {139, 394, square_colour(code, 7)},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const std::uint8_t* pixel = pixel_at(picture, p.x, p.y);
    EXPECT_EQ(pixel[0], p.colour.r);
    EXPECT_EQ(pixel[1], p.colour.g);
    EXPECT_EQ(pixel[2], p.colour.b);
    EXPECT_EQ(pixel[3], 255);
  }
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t x = 5 + static_cast<std::uint32_t>(i) * 17;
    EXPECT_EQ(pixel_at(picture, x, 379)[0], square_colour(code, i).r) << "square " << i;
  }
  std::size_t changed = 0;
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) changed += picture.pixels[i + 1] != 0xFF;
  EXPECT_EQ(changed, 137u * 18);  // nothing beyond the bar
}

// ---- store, load, presence, delete ---------------------------------------------------------------

class VerificationImage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delete_verification_image()); }

  static fs::path image_path() { return safety_image_path().value(); }
  static fs::path pending_file() { return image_path().string() + ".new"; }

  Status store(const Bytes& photo) { return store_verification_image(key.span(), photo, answers); }

  std::optional<Bytes> load() {
    auto loaded = load_verification_image(key.span());
    EXPECT_TRUE(loaded) << loaded.error().chain();
    return loaded ? *loaded : std::nullopt;
  }

  PassphraseData answers = sample_answers();
  SecretBuffer key = derive_keyring_key_v1(answers);
};

TEST_F(VerificationImage, A500By400PictureIsStoredAsJpegWithTheStamp) {
  constexpr Rgb kBackground{51, 102, 204};
  const Bytes photo = solid_png(500, 400, kBackground);
  ASSERT_TRUE(store(photo));
  const auto stored = load();
  ASSERT_TRUE(stored);
  ASSERT_EQ(image::sniff_format(*stored), image::Format::kJpeg);
  const auto rgb = oracle_rgb(*stored);
  ASSERT_EQ(rgb.size(), 500u * 400 * 3);
  auto at = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 500 + static_cast<std::size_t>(x)) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
  };
  auto expect_near = [](Rgb got, Rgb want, int tolerance) {
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
  };
  const auto code = expected_code(answers, photo);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("square " + std::to_string(i));
    const Rgb want = square_colour(code, i);
    EXPECT_GE(std::min({want.r, want.g, want.b}), kStampMinLevel);
    // The middle of a 16-pixel square. At quality 75 with halved chroma resolution the bar and the
    // neighbours bleed into it by up to about 25 per channel; a wrong code misses by far more.
    expect_near(at(5 + i * 17 + 8, 379 + 8), want, 32);
  }
  // The bar's rim is one pixel wide, so JPEG blurs it: it is only checked to be much darker than
  // the picture around it.
  for (auto [x, y] : {std::pair{4, 386}, std::pair{140, 386}, std::pair{70, 395}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_LT(at(x, y).b, kBackground.b - 60);
  }
  // Beyond the 16-pixel blocks that the stamp touches, the picture is as it was.
  for (auto [x, y] :
       {std::pair{0, 0}, std::pair{250, 200}, std::pair{70, 360}, std::pair{150, 386}, std::pair{499, 399}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    expect_near(at(x, y), kBackground, 6);
  }

  // The same photo and answers give the same stored picture again.
  ASSERT_TRUE(store(photo));
  EXPECT_EQ(load(), stored);
}

TEST_F(VerificationImage, APictureTooSmallForTheStampIsReencodedWithoutOne) {
  constexpr Rgb kColour{200, 120, 40};
  for (const char* output : {"png:-", "jpg:-", "gif:-", "webp:-"}) {
    SCOPED_TRACE(output);
    const Bytes photo = solid_picture(52, 100, kColour, output);
    ASSERT_TRUE(store(photo));
    const auto stored = load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(image::sniff_format(*stored), image::Format::kJpeg);
    EXPECT_NE(*stored, photo);
    const auto rgb = oracle_rgb(*stored);
    ASSERT_EQ(rgb.size(), 52u * 100 * 3);
    int worst = 0;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      worst = std::max(
          {worst, std::abs(rgb[i] - kColour.r), std::abs(rgb[i + 1] - kColour.g), std::abs(rgb[i + 2] - kColour.b)});
    }
    EXPECT_LE(worst, 8);  // one flat colour throughout: no bar anywhere
  }
}

TEST_F(VerificationImage, UndecodablePhotosAreStoredAndLoadedUnchanged) {
  struct Case {
    const char* label;
    Bytes photo;
  };
  const Bytes png = solid_picture(64, 64, {1, 2, 3}, "png:-");
  const Case cases[] = {
      {"100 random bytes", random_bytes(100, 1)},
      {"BMP", convert({"-size", "64x48", "xc:#336699", "bmp:-"})},
      {"truncated PNG", Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2))},
      // A complete, valid picture: only the declared-size check keeps it from being decoded.
      {"PNG of 10000 x 5000", solid_png(10000, 5000, kGrey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LE(c.photo.size(), kMaxVerificationImageSize);
    ASSERT_TRUE(store(c.photo));
    EXPECT_EQ(load(), c.photo);
  }
}

TEST_F(VerificationImage, AcceptsOneMebibyteAndRefusesOneByteMoreWithoutTouchingTheStore) {
  const Bytes largest = random_bytes(kMaxVerificationImageSize, 2);
  ASSERT_TRUE(store(largest));
  EXPECT_EQ(load(), largest);
  const auto file_before = file_io::read_if_present(image_path()).value();

  auto refused = store(random_bytes(kMaxVerificationImageSize + 1, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Verification image too large (max 1 MB)");
  EXPECT_EQ(file_io::read_if_present(image_path()).value(), file_before);
  EXPECT_EQ(load(), largest);
}

TEST_F(VerificationImage, FileIsAPrivateBlobUnderItsOwnKey) {
  const Bytes photo = random_bytes(100, 4);
  ASSERT_TRUE(store(photo));
  struct stat info {};
  ASSERT_EQ(::stat(image_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Bytes file = file_io::read_if_present(image_path()).value().value();
  EXPECT_EQ(file.size(), 1 + 12 + photo.size() + 16);
  EXPECT_EQ(file[0], kBlobVersion1);
  EXPECT_EQ(image_path().filename(), "safety_image.bin");
  EXPECT_FALSE(fs::exists(pending_file()));

  // The file does not open under the storage key: only the key entry's key opens it.
  EXPECT_FALSE(decrypt_blob(key.span(), file));
  // Another storage key cannot unwrap the entry.
  const SecretBuffer other_key = derive_keyring_key_v1(sample_answers("978-1-4028-9462-6"));
  EXPECT_FALSE(load_verification_image(other_key.span()));
  // Every store uses a new key, so the same photo never gives the same file twice.
  ASSERT_TRUE(store(photo));
  EXPECT_NE(file_io::read_if_present(image_path()).value().value(), file);
}

TEST_F(VerificationImage, PresenceNeedsBothTheKeyEntryAndTheFile) {
  EXPECT_FALSE(has_verification_image());
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_TRUE(delete_verification_image());  // nothing stored is no failure

  const Bytes photo = random_bytes(100, 5);
  ASSERT_TRUE(store(photo));
  EXPECT_TRUE(has_verification_image());

  const Bytes file = file_io::read_if_present(image_path()).value().value();
  ASSERT_TRUE(file_io::remove_if_present(image_path()));
  EXPECT_FALSE(has_verification_image());
  EXPECT_EQ(load(), std::nullopt);

  ASSERT_TRUE(file_io::write_replacing(image_path(), file));
  ASSERT_TRUE(remove_entry(entry::kSafetyImageKey));
  EXPECT_FALSE(has_verification_image());
  EXPECT_EQ(load(), std::nullopt);

  ASSERT_TRUE(store(photo));
  ASSERT_TRUE(delete_verification_image());
  EXPECT_FALSE(has_verification_image());
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_EQ(read_entry(entry::kSafetyImageKey).value(), std::nullopt);
}

TEST_F(VerificationImage, BadKeyEntriesFailOrReadAsNothing) {
  ASSERT_TRUE(store(random_bytes(100, 6)));
  const Bytes short_key(31, 0x42);
  struct Case {
    const char* label;
    std::string entry;
    std::optional<std::string> error;  // absent: loads as nothing
  };
  const Case cases[] = {
      {"31-byte key", encrypt_for_storage(key.span(), short_key).value(),
       "Invalid image key length: expected 32, got 31"},
      {"not Base64", "not base64!", "Failed to decode image key: Invalid Base64: length 11 is not a multiple of 4"},
      {"plain value, no blob", "e30=", std::nullopt},  // "{}"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(write_entry(entry::kSafetyImageKey, c.entry));
    auto loaded = load_verification_image(key.span());
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), *c.error);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().chain();
      EXPECT_EQ(*loaded, std::nullopt);
    }
  }
}

using hollistern::testing::ScopedEnv;

TEST_F(VerificationImage, WithoutAnyDataDirectoryNothingIsWritten) {
  const Bytes photo = random_bytes(100, 8);
  ASSERT_TRUE(store(photo));
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {  // empty counts as unset
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    ScopedEnv data_home("XDG_DATA_HOME", value);
    ScopedEnv home("HOME", value);
    auto path = safety_image_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "Cannot determine data directory");
    auto stored = store(random_bytes(100, 11));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "Cannot determine data directory");
    EXPECT_FALSE(has_verification_image());
  }
  EXPECT_EQ(load(), photo);  // back in the real directory, the photo is as it was

  {
    ScopedEnv data_home("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto deleted = delete_verification_image();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "Cannot determine data directory");
  }
  // Delete removes the key before it looks for the file, so the photo is gone all the same.
  EXPECT_FALSE(has_verification_image());
  EXPECT_TRUE(fs::exists(image_path()));
}

// ---- stores cut short ----

// Runs this test binary again with only the tests of `suite` (disabled in a normal run) and the
// given environment changes; the child's exit status.
int run_self(std::string_view suite, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  hollistern::testing::ChildOptions options;
  options.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + std::string(suite) + ".*",
                  "--gtest_also_run_disabled_tests"};
  options.env = std::move(env);
  hollistern::testing::ChildProcess child(std::move(options));
  child.read_stdout_to_end();
  return child.wait().value_or(-1);
}

// A key-store failure in the middle of a store cannot be provoked in a process that already talks
// to the Secret Service (its connection is cached), so the store runs in a fresh copy of this test
// binary whose session bus address points nowhere: its first key-store call, after the new file
// has been written, fails.
const Bytes kReplacementPhoto = random_bytes(100, 10);

// Runs only in the child started below (disabled in a normal run).
TEST(VerificationImageChild, DISABLED_StoreFailsWhenTheKeyStoreIsUnreachable) {
  ASSERT_TRUE(fs::exists(safety_image_path().value())) << "the parent stores a photo first";
  const SecretBuffer key = derive_keyring_key_v1(sample_answers());
  auto stored = store_verification_image(key.span(), kReplacementPhoto, sample_answers());
  ASSERT_FALSE(stored);
  // The failure is the key store's, after the new file was written beside the old one.
  EXPECT_TRUE(stored.error().message().starts_with(keystore::kUnavailable)) << stored.error().chain();
}

TEST_F(VerificationImage, AFailedKeyWriteLeavesTheOldPhotoReadable) {
  const Bytes old_photo = random_bytes(100, 9);
  ASSERT_TRUE(store(old_photo));
  const auto old_file = file_io::read_if_present(image_path()).value();

  ASSERT_EQ(run_self("VerificationImageChild", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}), 0);

  EXPECT_EQ(file_io::read_if_present(image_path()).value(), old_file);
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_TRUE(has_verification_image());
  EXPECT_EQ(load(), old_photo);
}

// A crash is a child that ends itself right after the step its parent names, leaving the files and
// the key entry exactly as that step left them.
constexpr char kCutVariable[] = "HOLLISTERN_TEST_IMAGE_STORE_CUT";
constexpr int kDiedAtTheCut = 42;
const Bytes kPhotoCutShort = random_bytes(100, 16);

// Runs only in the child started below (disabled in a normal run).
TEST(VerificationImageCutChild, DISABLED_StoreDiesAfterTheNamedStep) {
  const char* cut = std::getenv(kCutVariable);
  ASSERT_NE(cut, nullptr);
  const auto step = static_cast<ImageStoreStep>(std::stoi(cut));
  const SecretBuffer key = derive_keyring_key_v1(sample_answers());
  (void)store_verification_image(key.span(), kPhotoCutShort, sample_answers(), [&](ImageStoreStep done) {
    if (done == step) std::_Exit(kDiedAtTheCut);
  });
  ADD_FAILURE() << "the store never reached the cut";
}

TEST_F(VerificationImage, AStoreCutShortAtAnyStepLeavesOneOfTheTwoPhotos) {
  const Bytes old_photo = random_bytes(100, 13);
  struct Case {
    const char* label;
    bool had_old;
    ImageStoreStep cut;
    std::optional<Bytes> shown;  // what a load shows afterwards
  };
  const Case cases[] = {
      {"new file written", true, ImageStoreStep::kPendingWritten, old_photo},
      {"new key stored", true, ImageStoreStep::kKeyStored, kPhotoCutShort},
      {"new file in place", true, ImageStoreStep::kReplaced, kPhotoCutShort},
      {"first photo, file written", false, ImageStoreStep::kPendingWritten, std::nullopt},
      {"first photo, key stored", false, ImageStoreStep::kKeyStored, kPhotoCutShort},
      {"first photo, file in place", false, ImageStoreStep::kReplaced, kPhotoCutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(delete_verification_image());
    if (c.had_old) {
      ASSERT_TRUE(store(old_photo));
    }
    ASSERT_EQ(run_self("VerificationImageCutChild", {{kCutVariable, std::to_string(static_cast<int>(c.cut))}}),
              kDiedAtTheCut);

    // As the next daemon finds it: presence and the photo agree, before the first load and after.
    for (int look = 0; look < 2; ++look) {
      EXPECT_EQ(has_verification_image(), c.shown.has_value()) << "look " << look;
      EXPECT_EQ(load(), c.shown) << "look " << look;
    }
    EXPECT_FALSE(fs::exists(pending_file())) << "the load finishes or removes the store's new file";
    ASSERT_TRUE(store(old_photo)) << "and the next store works";
    EXPECT_EQ(load(), old_photo);
  }
}

TEST_F(VerificationImage, AFailedFinalRenameIsAnErrorAndKeepsTheOldPhoto) {
  const Bytes old_photo = random_bytes(100, 14);
  for (const bool had_old : {true, false}) {
    SCOPED_TRACE(had_old ? "over an old photo" : "first photo");
    ASSERT_TRUE(delete_verification_image());
    if (had_old) {
      ASSERT_TRUE(store(old_photo));
    }
    // The new file vanishing just before it is put in place makes the rename fail for real.
    auto stored = store_verification_image(key.span(), random_bytes(100, 15), answers, [](ImageStoreStep done) {
      if (done == ImageStoreStep::kKeyStored) {
        ASSERT_TRUE(file_io::remove_if_present(pending_file()));
      }
    });
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with("Failed to write safety image: ")) << stored.error().chain();
    EXPECT_EQ(has_verification_image(), had_old);
    EXPECT_EQ(load(), had_old ? std::optional<Bytes>(old_photo) : std::nullopt);
  }
}

}  // namespace
}  // namespace hollistern::enclave::storage
