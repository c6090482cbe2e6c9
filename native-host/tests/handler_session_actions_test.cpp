// The four session actions in process on a fake clock: reply shapes byte for byte, their lines, and
// that no line shows a code.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "hollistern/testing/captured_stderr.h"
#include "host_testing/host_test_support.h"

namespace hollistern::host {
namespace {

using hollistern::testing::CapturedStderr;
using testing::TestHost;

// Walks a session through establish, validate, get and remove, with the clock moved by hand so
// that waits and times come out exact. Session id and token are not known beforehand, so a test
// takes them from one reply and builds them into the next request and the expected text. The code
// can be read from the establish reply only because no application is running to show it. Each
// test names a sessions file of its own, as sessions are saved to disk.
TEST(SessionActions, EstablishGivesTheCodeToShowWhenTheApplicationCannot) {
  TestHost host("sessions", testing::test_sessions_file("establish"));
  // The code depends on the time, so the clock is set before the session is made; that is why
  // 071996 can be written out below. The code is text, which keeps its leading zero.
  host.clock.set(UtcTime(std::chrono::seconds(1'700'000'029)));
  CapturedStderr captured;
  const Response reply = host.handle(request::EstablishSession{"9780306406157", 7, 123, std::nullopt, std::nullopt});
  ASSERT_TRUE(reply.data);
  const std::string id(reply.data->find("session_id")->as_string().view());
  EXPECT_EQ(write_response(reply), R"({"success":true,"data":{"desktop_app_available":false,"session_id":")" + id +
                                       R"(","totp_code":"071996"}})");
  // The whole text is compared, so a line with the code in it would fail. The session is saved
  // before the context line is written.
  EXPECT_EQ(captured.text(), fmt::format("[PID {}] Handling EstablishSession\n"
                                         "[SessionManager] Saved 1 sessions to disk\n"
                                         "[Native Host] Session context - Site: Unknown Site, Username: Unknown User\n"
                                         "[Native Host] Desktop app not running, using browser modal\n",
                                         ::getpid()));

  // An empty site counts as given and is logged as empty; only an absent one becomes "Unknown
  // Site".
  CapturedStderr named;
  host.handle(request::EstablishSession{"9780306406157", 7, 123, "", "me"});
  EXPECT_NE(named.text().find("[Native Host] Session context - Site: , Username: me\n"), std::string::npos);
}

TEST(SessionActions, ValidateAnswersWithATokenOrTheBackOff) {
  TestHost host("sessions", testing::test_sessions_file("validate"));
  const Response established = host.handle(request::EstablishSession{"9780306406157", 7, 123, "s", "u"});
  const std::string id(established.data->find("session_id")->as_string().view());
  const std::string code(established.data->find("totp_code")->as_string().view());

  CapturedStderr captured;
  // The first wrong code gets the plain refusal and starts a wait of two seconds, which the next
  // attempt runs into.
  EXPECT_EQ(write_response(host.handle(request::ValidateSession{id, "000000"})),
            R"({"success":false,"error":"Invalid TOTP code"})");
  EXPECT_EQ(write_response(host.handle(request::ValidateSession{id, "000000"})),
            R"({"success":false,"error":"Too many failed attempts. Try again in 2 seconds"})");
  // 1.5 seconds are left and the text says 1, so the rest is rounded down. The right code is
  // refused too while the wait lasts.
  host.clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(write_response(host.handle(request::ValidateSession{id, code})),
            R"({"success":false,"error":"Too many failed attempts. Try again in 1 seconds"})");
  // This makes exactly 2000 ms since the wrong code, and the attempt is let through. The attempts
  // refused in between therefore did not extend the wait.
  host.clock.advance(std::chrono::milliseconds(1500));
  const Response validated = host.handle(request::ValidateSession{id, code});
  ASSERT_TRUE(validated.data);
  const std::string token(validated.data->find("session_token")->as_string().view());
  EXPECT_EQ(write_response(validated),
            R"({"success":true,"data":{"expires_in":900,"session_token":")" + token + "\"}}");
  EXPECT_EQ(captured.text().find(code), std::string::npos) << "no line shows the code";
  EXPECT_EQ(captured.text().find(token), std::string::npos) << "no line shows the token";
  // The session id is logged in full, while the entered and the displayed code are both replaced.
  // The false result belongs to the first, wrong attempt.
  EXPECT_NE(captured.text().find(fmt::format("[PID {}] Handling ValidateSession for session: {}\n"
                                             "[TOTP Validation] Session ID: {}\n"
                                             "[TOTP Validation] Entered code: '<redacted>'\n"
                                             "[TOTP Validation] Displayed code: '<redacted>'\n"
                                             "[TOTP Validation] Codes match: false\n",
                                             ::getpid(), id, id)),
            std::string::npos)
      << captured.text();

  // An unknown session gets the same text as a wrong code, so the reply does not reveal which of
  // the two it was.
  EXPECT_EQ(write_response(host.handle(request::ValidateSession{"unknown", code})),
            R"({"success":false,"error":"Invalid TOTP code"})");
}

TEST(SessionActions, GetSessionShowsItsTimesWithAnOffsetAndRemoveAlwaysSucceeds) {
  TestHost host("sessions", testing::test_sessions_file("get"));
  // The 250 ms are there to show that the times keep their milliseconds. The clock must be set
  // before the session is made, since created_at is taken then.
  host.clock.set(UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(12) +
                         std::chrono::milliseconds(250)));
  const Response established = host.handle(request::EstablishSession{"9780306406157", 7, 123, "s", "u"});
  const std::string id(established.data->find("session_id")->as_string().view());
  const std::string code(established.data->find("totp_code")->as_string().view());
  // The session exists at this point, but an empty token gets the same answer as a missing
  // session.
  EXPECT_EQ(write_response(host.handle(request::GetSession{id, ""})),
            R"({"success":false,"error":"Session not found or expired"})");
  // The reply is a temporary that lives until the end of this statement, so the token is copied
  // into a string while the view still holds.
  const std::string token(
      host.handle(request::ValidateSession{id, code}).data->find("session_token")->as_string().view());

  CapturedStderr captured;
  // The session expires one hour after its creation, at 13:00:00.250, which is apart from the 900
  // seconds reported with the token.
  EXPECT_EQ(write_response(host.handle(request::GetSession{id, token})),
            R"({"success":true,"data":{"created_at":"2025-03-01T12:00:00.250+00:00",)"
            R"("expires_at":"2025-03-01T13:00:00.250+00:00","valid":true}})");
  EXPECT_EQ(write_response(host.handle(request::RemoveSession{id})), R"({"success":true})");
  // The second removal finds nothing left and still succeeds, so a caller may repeat it.
  EXPECT_EQ(write_response(host.handle(request::RemoveSession{id})), R"({"success":true})");
  // The token that worked two requests earlier fails once its session is gone.
  EXPECT_EQ(write_response(host.handle(request::GetSession{id, token})),
            R"({"success":false,"error":"Session not found or expired"})");
  // This holds only because the capture began after the validate request, which does write an
  // entry line.
  EXPECT_EQ(captured.text().find("Handling"), std::string::npos)
      << "get_session and remove_session write no entry line";
}

}  // namespace
}  // namespace hollistern::host
