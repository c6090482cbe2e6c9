// The page's message decoded once: its name and argument body, the refusal of anything else, and a
// photo's bytes arriving as one byte buffer, not a tree of numbers.
#include "dispatch/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hollistern/json_record.h"

namespace hollistern::app::dispatch {
namespace {

// The arguments are written back to compare them: "site" stays ahead of "n", so the keys are not
// sorted.
TEST(PageMessage, GivesTheNameAndTheArgumentsAsTheyCame) {
  auto message = read_page_message(R"({"name":"get_note","args":{"site":"example.org","n":[1,2]}})");
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->name, "get_note");
  EXPECT_EQ(json::write(message->args), R"({"site":"example.org","n":[1,2]})");

  // Missing args become an empty object, so the commands need no case for their absence.
  auto without_args = read_page_message(R"({"name":"lock"})");
  ASSERT_TRUE(without_args);
  EXPECT_EQ(json::write(without_args->args), "{}");
  // The order of the two keys does not matter, and args need not be an object.
  auto other_args = read_page_message(R"({"args":[1],"name":"lock"})");
  ASSERT_TRUE(other_args);
  EXPECT_EQ(json::write(other_args->args), "[1]");
}

TEST(PageMessage, RefusesWhatIsNoMessage) {
  // In turn: no JSON, values that are no object, a name missing or not a string, a cut-off
  // message, and text after the end. One message covers them all.
  for (const std::string text : {"", "null", "[]", R"("lock")", R"({"args":{}})", R"({"name":1})", R"({"name":null})",
                                 R"({"name":"lock")", R"({"name":"lock"} x)"}) {
    auto message = read_page_message(text);
    ASSERT_FALSE(message) << text;
    EXPECT_EQ(message.error().message(), "Invalid invocation") << text;
  }
}

TEST(PageMessage, APhotosBytesArriveAsOneByteBuffer) {
  constexpr std::size_t kPhotoBytes = 1024 * 1024;
  std::string text = R"({"name":"save_verification_photo","args":{"photoData":[)";
  std::vector<std::uint8_t> photo(kPhotoBytes);
  for (std::size_t i = 0; i < kPhotoBytes; ++i) {
    // The cast keeps the low byte, giving 0, 239, 222 and so on. The factor is odd, so each run of
    // 256 elements holds every byte value once.
    photo[i] = static_cast<std::uint8_t>(i * 7919);
    text += (i == 0 ? "" : ",") + std::to_string(photo[i]);
  }
  text += "]}}";
  auto message = read_page_message(text);
  ASSERT_TRUE(message);
  const json::Value* data = message->args.find("photoData");
  ASSERT_NE(data, nullptr);
  // A non-null result shows that the array was packed while parsing.
  ASSERT_NE(data->packed_bytes(), nullptr);
  auto bytes = json::read_bytes(*data);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, photo);
}

}  // namespace
}  // namespace hollistern::app::dispatch
