// The JSON forms of the host's records: what the writers write, what the readers take and the exact
// texts of what they refuse.
#include "messaging/records.h"

#include <gtest/gtest.h>

#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "sync_tracker/sync_tracker.h"

namespace hollistern::host {
namespace {

// Written exactly as the writer gives it, with the fields in order, no blanks and times in UTC, so
// the tests can compare output with it byte for byte.
constexpr std::string_view kSessionText =
    R"({"session_id":"AbC","session_token":"","displayed_totp_code":"071996",)"
    R"("created_at":"2025-03-01T12:00:00Z","last_accessed":"2025-03-01T12:00:00Z",)"
    R"("expires_at":"2025-03-01T13:00:00Z","failed_attempts":0,"next_attempt_at":"2025-03-01T12:00:00Z"})";

// Parses first and converts after, so the message is that of the record's reader alone, without a
// position in the text. If the text is wrongly accepted, the empty string returned makes the
// caller's comparison fail as well.
template <class T>
std::string error_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  // Returns by hand because the fatal assertions of GoogleTest work only in functions that return
  // void; going on would dereference an absent value.
  if (!value) return "";
  auto record = json::from_json<T>(*value);
  EXPECT_FALSE(record) << text;
  return record ? "" : record.error().message();
}

TEST(Records, SessionReadsInAnyKeyOrderOrAsAnArrayAndWritesItsFieldsInOrder) {
  auto canonical = json::from_json_text<Session>(kSessionText);
  ASSERT_TRUE(canonical) << canonical.error().message();
  EXPECT_EQ(json::to_json(*canonical), kSessionText);

  // The times with an offset name the same instants as the canonical ones: 14:00 at +02:00 is
  // 12:00 UTC, and 15:00 is 13:00. They compare equal and are written back in UTC, so the offset
  // isn't kept.
  auto shuffled = json::from_json_text<Session>(
      R"({"note":{"nested":[1,{"x":null}]},"failed_attempts":0,"next_attempt_at":"2025-03-01T12:00:00Z",)"
      R"("expires_at":"2025-03-01T15:00:00+02:00","last_accessed":"2025-03-01T12:00:00Z",)"
      R"("created_at":"2025-03-01T14:00:00+02:00","displayed_totp_code":"071996","session_token":"",)"
      R"("session_id":"AbC"})");
  ASSERT_TRUE(shuffled) << shuffled.error().message();
  EXPECT_EQ(*shuffled, *canonical);
  EXPECT_EQ(json::to_json(*shuffled), kSessionText) << "the extra key is not written back";

  // The array form goes by place alone: its eight elements stand in the order in which the writer
  // puts the fields.
  auto array = json::from_json_text<Session>(
      R"(["AbC","","071996","2025-03-01T12:00:00Z","2025-03-01T12:00:00Z","2025-03-01T13:00:00Z",0,)"
      R"("2025-03-01T12:00:00Z"])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, *canonical);
}

TEST(Records, RefusalsNameTheFieldAndTheExpectedKind) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Many cases give just the faulty member. That is enough, because a bad value is refused as it
  // is met and missing fields are looked for only at the end. When several are missing, the first
  // in field order is named: the second case lacks both session_token and next_attempt_at and
  // reports the token.
  const Case session_cases[] = {
      {R"({"session_id":"a","session_token":"","displayed_totp_code":"1","created_at":"2025-03-01T12:00:00Z",)"
       R"("last_accessed":"2025-03-01T12:00:00Z","expires_at":"2025-03-01T12:00:00Z","failed_attempts":0})",
       "missing field `next_attempt_at`"},
      {R"({"session_id":"a","displayed_totp_code":"1","created_at":"2025-03-01T12:00:00Z",)"
       R"("last_accessed":"2025-03-01T12:00:00Z","expires_at":"2025-03-01T12:00:00Z","failed_attempts":0})",
       "missing field `session_token`"},
      {R"({"session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      {R"({"failed_attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"failed_attempts":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"failed_attempts":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"created_at":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"created_at":"yesterday"})",
       "invalid value: string \"yesterday\", expected an RFC 3339 formatted date and time string"},
      {R"(["a","","1"])", "invalid length 3, expected struct Session with 8 elements"},
      {R"("a session")", "invalid type: string \"a session\", expected struct Session"},
  };
  for (const Case& c : session_cases) EXPECT_EQ(error_of<Session>(c.text), c.error) << c.text;

  // author_name may be null or absent, while a null default_username is refused. The object
  // without isbn lacks an author too, yet only isbn is reported. An array needs exactly seven
  // elements, so six and eight are refused with different texts.
  const Case config_cases[] = {
      {R"({"pages":[4294967296]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pages":[-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"encrypted_passphrases":[[1,256]]})", "invalid value: integer `256`, expected u8"},
      {R"({"isbn":"9780306406157"})", "invalid type: string \"9780306406157\", expected a sequence"},
      {R"({"default_username":null})", "invalid type: unit value, expected a string"},
      {R"(null)", "invalid type: unit value, expected struct ConfigData"},
      {R"({"pages":[],"encrypted_passphrases":[],"default_username":"","created_at":0,"modified_at":0})",
       "missing field `isbn`"},
      {R"([["x"],[1],[[2]],"me",null,1,2,3])", "invalid length 8, expected fewer elements in array"},
      {R"([["x"],[1],[[2]],"me",null,1])", "invalid length 6, expected struct ConfigData with 7 elements"},
      // The leading elements are read first: their fault is the one reported.
      {R"([["x"],[1],[[2]],"me",null,1,-2,3])", "invalid value: integer `-2`, expected u64"},
  };
  for (const Case& c : config_cases) EXPECT_EQ(error_of<ConfigData>(c.text), c.error) << c.text;

  EXPECT_EQ(error_of<ChunkMetadata>(R"({"total_size":150000})"), "missing field `total_chunks`");
  // 65535 is the largest value of a u16, so this is the first count refused.
  EXPECT_EQ(error_of<ChunkMetadata>(R"({"total_chunks":65536,"total_size":1})"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of<ChunkMetadata>(R"({"total_chunks":1,"total_size":-1})"),
            "invalid value: integer `-1`, expected usize");
  // The fault of the inner session comes out unchanged; the outer record adds neither its own name
  // nor the key.
  EXPECT_EQ(error_of<PersistedSession>(R"({"session":[]})"),
            "invalid length 0, expected struct Session with 8 elements");
}

TEST(Records, ConfigDataWithoutAnAuthorReadsAsNoneAndIsWrittenWithNull) {
  // The same record three times: with no author, with a null author beside an unknown key, and as
  // an array with null in the fifth place. The last time is the largest u64, which would come back
  // changed if it passed through a double on the way.
  for (std::string_view text :
       {R"({"isbn":["9780306406157"],"pages":[7,123],"encrypted_passphrases":[[1,2,255]],"default_username":"me",)"
        R"("created_at":1,"modified_at":18446744073709551615})",
        R"({"author_name":null,"isbn":["9780306406157"],"pages":[7,123],"encrypted_passphrases":[[1,2,255]],)"
        R"("default_username":"me","created_at":1,"modified_at":18446744073709551615,"extra":true})",
        R"([["9780306406157"],[7,123],[[1,2,255]],"me",null,1,18446744073709551615])"}) {
    auto config = json::from_json_text<ConfigData>(text);
    ASSERT_TRUE(config) << text << ": " << config.error().message();
    EXPECT_FALSE(config->author_name);
    // Whatever the form read, the author is written as null and in its own place after
    // default_username, not left out.
    EXPECT_EQ(json::to_json(*config),
              R"({"isbn":["9780306406157"],"pages":[7,123],"encrypted_passphrases":[[1,2,255]],)"
              R"("default_username":"me","author_name":null,"created_at":1,"modified_at":18446744073709551615})");
  }
}

TEST(Records, ChunkMetadataReadsWithOrWithoutItsDigest) {
  auto plain = json::from_json_text<ChunkMetadata>(R"({"total_chunks":2,"total_size":150000})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ChunkMetadata{2, json::Count{150000}, std::nullopt}));
  // The digest is the last field, so the array may simply end before it.
  auto array = json::from_json_text<ChunkMetadata>("[3,200000]");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (ChunkMetadata{3, json::Count{200000}, std::nullopt}));
  const ChunkMetadata with_digest{2, json::Count{150000}, std::string(64, 'a')};
  // A digest that is present is written last, under the key blake3.
  EXPECT_EQ(json::to_json(with_digest),
            R"({"total_chunks":2,"total_size":150000,"blake3":")" + std::string(64, 'a') + "\"}");
  auto back = json::from_json_text<ChunkMetadata>(json::to_json(with_digest));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, with_digest);
}

TEST(Records, SessionsListIsReadWholeOrNotAtAll) {
  auto empty = read_sessions_list("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(write_sessions_list({}), "[]");

  // Takes the error without a check, so it relies on the list being refused.
  EXPECT_EQ(read_sessions_list("{}").error().message(), "invalid type: map, expected a sequence");
  const std::string good = std::string(R"({"session":)") + std::string(kSessionText) + R"(,"totp_secret_bytes":[]})";
  // The first entry is complete and only the second is at fault, yet the whole list is refused: a
  // caller never gets the part that could be read.
  const std::string second_lacks_secret = "[" + good + R"(,{"session":)" + std::string(kSessionText) + "}]";
  EXPECT_EQ(read_sessions_list(second_lacks_secret).error().message(), "missing field `totp_secret_bytes`");
  // Text after the closing bracket refuses the file, even if the list before it is complete.
  EXPECT_FALSE(read_sessions_list("[" + good + "] x"));

  // Older files hold 32 secret bytes; they still read. A byte out of range refuses the file.
  std::string with_secret = R"([{"session":)" + std::string(kSessionText) + R"(,"totp_secret_bytes":[)";
  // Multiples of eight from 0 to 248, so all 32 values fit in a byte; the comma goes before each
  // one but the first.
  for (int i = 0; i < 32; ++i) with_secret += (i == 0 ? "" : ",") + std::to_string(i * 8);
  auto older = read_sessions_list(with_secret + "]}]");
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ(older->front().totp_secret_bytes.size(), 32u);
  // 256 here and -1 below are the nearest values outside the range of a byte.
  EXPECT_FALSE(read_sessions_list(R"([{"session":)" + std::string(kSessionText) + R"(,"totp_secret_bytes":[256]}])"));
  EXPECT_FALSE(read_sessions_list(R"([{"session":)" + std::string(kSessionText) + R"(,"totp_secret_bytes":[-1]}])"));

  auto entries = read_sessions_list("[" + good + "]");
  ASSERT_TRUE(entries);
  // Reading and writing back gives the same bytes, so a file that is loaded and saved without a
  // change stays as it was.
  EXPECT_EQ(write_sessions_list(*entries), "[" + good + "]");
}

}  // namespace
}  // namespace hollistern::host
