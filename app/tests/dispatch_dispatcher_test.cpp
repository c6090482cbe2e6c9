// The dispatcher: inline answers on the delivering thread, tasks in their pools so that a held
// enclave lock never delays a command that needs no daemon, a poisoned lock that refuses only the
// commands that take it, and exactly one answer for every invocation.
#include "dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app_testing/dispatch_test_support.h"
#include "startup/enclave_startup.h"

namespace hollistern::app::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::HarnessOptions;
using testing::outcome;

// With the default of 0ms this only polls. A longer limit returns as soon as the answer is there.
// The future is not consumed, so get() can still be called on it afterwards.
bool ready(std::future<Answer>& answer, std::chrono::milliseconds within = 0ms) {
  return answer.wait_for(within) == std::future_status::ready;
}

// invoke_handler returns true when it took the invocation, and false when the name is not one of
// its commands. In the second case the caller keeps the invocation and has to answer it.
TEST(Dispatcher, AnswersTheStartFlagInlineAndLeavesUnknownNamesToTheShell) {
  CommandHarness harness;
  // Declared before the invocations so that it outlives them: a Reply destroyed without an answer
  // still sends one, and the unknown invocation below does so into this vector when the test ends.
  std::vector<Answer> answers;
  auto reply = [&answers](Answer a) { answers.push_back(std::move(a)); };

  Invocation inline_command{"is_enclave_startup_done", json::Value::object(), Reply(reply)};
  EXPECT_TRUE(harness.dispatcher->invoke_handler(inline_command));
  ASSERT_EQ(answers.size(), 1u) << "not answered before invoke_handler returned";
  EXPECT_EQ(outcome(answers[0]), "ok false");
  EXPECT_TRUE(harness.runner->pools().empty()) << "an inline command ran as a task";

  // Only the capital first letter differs, so this also shows that names are matched by case.
  Invocation unknown{"Is_enclave_startup_done", json::Value::object(), Reply(reply)};
  EXPECT_FALSE(harness.dispatcher->invoke_handler(unknown));
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_FALSE(unknown.reply.answered()) << "the shell answers an unknown name, not the dispatcher";
  // The name must not have been moved out, because the caller still needs it.
  EXPECT_EQ(unknown.name, "Is_enclave_startup_done");
}

TEST(Dispatcher, RunsCommandsThatTakeTheEnclaveClientInTheirOwnPool) {
  CommandHarness harness;
  // Only where each ran matters here, not what it answered.
  for (const char* name : {"get_session_state", "unlock_session", "validate_pin", "update_session_settings"}) {
    (void)harness.invoke(name);
  }
  // The pools are listed in the order of the calls. The two commands that need the enclave client
  // ran in Pool::Enclave, although they were given no arguments of their own, so the choice goes
  // by command and not by what the body holds.
  EXPECT_EQ(harness.runner->pools(), (std::vector<Pool>{Pool::General, Pool::Enclave, Pool::Enclave, Pool::General}));
}

TEST(Dispatcher, AHeldEnclaveLockDelaysOnlyTheCommandsThatTakeIt) {
  // Real worker threads are needed: the test thread holds the lock below, and a task run on that
  // same thread would wait for itself.
  CommandHarness harness(testing::client_without_daemon(), HarnessOptions::on_worker_pools());
  // Kept outside the block, so that the lock is released before these answers are waited for.
  std::vector<std::future<Answer>> unlocks;
  {
    auto held = harness.enclave().lock();
    ASSERT_TRUE(held);
    // If both kinds of command shared one pool of up to 32 threads, these waiting tasks could fill
    // it and get_session_state would never start.
    for (int i = 0; i < 32; ++i) unlocks.push_back(harness.start("unlock_session", R"({"pepper":"some words"})"));
    auto state = harness.start("get_session_state");
    ASSERT_TRUE(ready(state, 10s)) << "a command without the daemon waited behind the enclave lock";
    EXPECT_EQ(outcome(state.get()), "ok \"Locked\"");
    for (auto& unlock : unlocks) EXPECT_FALSE(ready(unlock)) << "answered while the lock was held";
  }
  for (auto& unlock : unlocks) {
    ASSERT_TRUE(ready(unlock, 60s));
    // The connection error shows that each task did get the lock after its release and went on to
    // look for a daemon, which this client does not have.
    EXPECT_TRUE(outcome(unlock.get()).starts_with("error: Failed to connect to enclave socket"));
  }
}

// An exception that leaves the scope of a held lock poisons it for good. Commands that take the
// lock then answer with the refusal, and the others go on as before.
TEST(Dispatcher, AfterAHolderThrewEveryTakerOfTheEnclaveLockIsRefused) {
  CommandHarness harness;
  // The PIN is stored while the lock still works. Each page is padded to three digits, so 12 and
  // 345 give "012345".
  ASSERT_EQ(outcome(harness.invoke("setup_pin", R"({"page1":12,"page2":345})")), "ok null");
  try {
    auto held = harness.enclave().lock();
    ASSERT_TRUE(held);
    // Unwinding destroys the held lock while the exception is in flight, and that is what marks it
    // as poisoned.
    throw std::runtime_error("a fault while holding the client");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(harness.enclave().poisoned());

  const std::string poisoned = "error: poisoned lock: another task failed inside";
  EXPECT_EQ(outcome(harness.invoke("unlock_session", R"({"pepper":"some words"})")), poisoned);
  // The right PIN: the daemon step cannot be done, so the application is locked again.
  EXPECT_EQ(outcome(harness.invoke("validate_pin", R"({"pin":"012345"})")), poisoned);
  EXPECT_FALSE(harness.session().is_unlocked());
  // A daemon that cannot be asked counts as holding a set-up: the PIN stays.
  EXPECT_EQ(outcome(harness.invoke("setup_pin", R"({"page1":1,"page2":2})")),
            "error: Session is locked. Please unlock first.");
  // Asks the PIN store directly, without the enclave client. Had the refused set-up gone through,
  // the PIN would now be "001002".
  EXPECT_EQ(pin::validate_pin("012345"), true);

  EXPECT_EQ(outcome(harness.invoke("get_session_state")), "ok \"Locked\"");
  EXPECT_TRUE(outcome(harness.invoke("get_session_settings")).starts_with("ok {\"inactivity_timeout_minutes\":5,"));
  // Still poisoned: it stays so for the run.
  EXPECT_EQ(outcome(harness.invoke("unlock_session", R"({"pepper":"some words"})")), poisoned);
}

// A window whose every request fails by an exception: a fault of ours, not an error result.
class FaultyWindow final : public MainWindow {
 public:
  void unminimize() override { fault(); }
  void show() override { fault(); }
  void hide() override { fault(); }
  void focus() override { fault(); }
  void set_always_on_top(bool) override { fault(); }
  void set_skip_taskbar(bool) override { fault(); }
  void move_to_corner(WindowPosition) override { fault(); }
  // The two queries answer normally, so a failure in a test comes from a request and not from
  // asking for the window's state.
  Result<bool> is_visible() const override { return true; }
  Result<bool> has_focus() const override { return true; }

 private:
  [[noreturn]] static void fault() { throw std::logic_error("window request failed"); }
};

TEST(Dispatcher, ABodyThatThrowsIsStillAnsweredOnce) {
  CommandHarness harness;
  harness.app->window = std::make_shared<FaultyWindow>();
  // The page gets a fixed text with the command's name; the exception's own "window request
  // failed" does not appear in it.
  EXPECT_EQ(outcome(harness.invoke("show_password_generator", R"({"site":"example.com"})")),
            "error: Command show_password_generator failed unexpectedly");
  EXPECT_EQ(outcome(harness.invoke("keep_window_open")), "error: Command keep_window_open failed unexpectedly");
  EXPECT_FALSE(harness.enclave().poisoned()) << "the bodies did not hold the enclave client";
  EXPECT_EQ(outcome(harness.invoke("get_session_state")), "ok \"Locked\"");
}

TEST(Dispatcher, TheStartFlagIsFalseUntilTheStartThreadEnds) {
  // No daemon can be started from this path, so the start thread comes to its end without one.
  EnclaveClientOptions options;
  options.daemon_executable = "/nonexistent/tarnwick-enclave";
  auto client = EnclaveClient::create(options);
  ASSERT_TRUE(client);
  CommandHarness harness(std::move(*client));
  // Declared outside the block because it can only be joined once the lock is released; a join
  // inside would wait forever.
  std::thread start_thread;
  {
    // The start thread waits for the lock, as it would behind a long start.
    auto held = harness.enclave().lock();
    ASSERT_TRUE(held);
    start_thread = std::thread(enclave_startup_thread, harness.app->events, harness.app->enclave,
                               harness.app->startup_done, harness.app->quarantine);
    // The start thread cannot finish while the lock is held here, so "false" does not depend on
    // timing. The flag itself is read without the lock.
    EXPECT_EQ(outcome(harness.invoke("is_enclave_startup_done")), "ok false");
  }
  start_thread.join();
  EXPECT_EQ(outcome(harness.invoke("is_enclave_startup_done")), "ok true");
  // The event closes the start even when there was no daemon to run.
  EXPECT_EQ(harness.events->events().back(), "enclave-ready null");
}

TEST(Reply, TakesTheFirstAnswerOnlyAndNeverLeavesTheCallHanging) {
  std::vector<std::string> answers;
  auto sink = [&answers](Answer a) { answers.push_back(outcome(a)); };
  {
    Reply reply(sink);
    reply.send(std::string("1"));
    reply.send(std::string("2"));
    EXPECT_TRUE(reply.answered());
  }
  { Reply dropped(sink); }
  {
    Reply moved(sink);
    Reply target = std::move(moved);
  }
  // Three replies give three answers. The second send added nothing, and neither did the
  // moved-from reply, as the duty to answer went to its target; otherwise there would be four or
  // five entries.
  EXPECT_EQ(answers, (std::vector<std::string>{"ok 1", "error: The command ended without an answer",
                                               "error: The command ended without an answer"}));
}

}  // namespace
}  // namespace hollistern::app::dispatch
