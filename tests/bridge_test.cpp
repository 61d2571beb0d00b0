/*
 * Tests the page-to-native call path. Page messages are decoded and checked against a shared
 * token, calls are dispatched through BridgeDispatcher to operations bound on a Bridge, and
 * results or errors are encoded into JSON reply text. A fixture binds three counting operations so
 * tests can prove that malformed argument lists are refused before any operation body runs. Other
 * tests cover token checking and message kinds, reply encoding including non-UTF-8 text, the
 * dispatcher holding calls until open() and then running them concurrently, and the launcher's
 * full bound table refusing bad calls without side effects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "app/app.h"
#include "app/bindings.h"
#include "platform/shell/bridge_dispatch.h"
#include "tests/support/recording_shell.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Every message built in these tests carries this token, and decodePageMessage refuses any message
// whose token field differs from the one it is given.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Builds the posted text for a call: an object with token, call name and args. Decoding only
// accepts args that is a JSON array.
std::string callMessage(const std::string& operation, const Json& args) {
  return Json{{"token", kToken}, {"call", operation}, {"args", args}}.dump();
}

// The path every page call takes in the shell: decode the posted text, dispatch it on a thread of its
// own, wait for the reply text.
Json callThroughShell(BridgeDispatcher& dispatcher, const std::string& message) {
  // A message that fails decoding never reaches the dispatcher; its decode error is encoded the
  // way the page would see it, as an ok:false reply.
  const auto decoded = decodePageMessage(message, kToken);
  if (!decoded) return Json::parse(encodeCallReply(std::unexpected(decoded.error())));
  // The dispatcher replies through a callback that may run on another thread, so a promise carries
  // the reply text back to this thread.
  std::promise<std::string> reply;
  auto replied = reply.get_future();
  dispatcher.dispatch(decoded->operation, decoded->args, [&reply](std::string text) { reply.set_value(std::move(text)); });
  // The bounded wait turns a dispatcher that never replies into a failed comparison rather than a
  // hung test.
  if (replied.wait_for(10s) != std::future_status::ready) return Json("no reply");
  return Json::parse(replied.get());
}

// The fixture's operations count their runs, so a test can check that refused calls never entered
// an operation body.
class CountingBridge : public testing::Test {
 protected:
  CountingBridge() {
    // Takes three text parameters and always returns a wrapped error, so a test can see the whole
    // cause chain reach the page.
    bridge.bind<std::string, std::string, std::string>(
        "LaunchGameWithAutoLogin", [this](const std::string&, const std::string&, const std::string&) -> Result<> {
          ++runs;
          return wrap("启动游戏失败", Error{"写入登录文件失败: 磁盘已满"});
        });
    // Takes a record type, so a plain text argument must fail conversion.
    bridge.bind<PartitionInfo>("LaunchPartition", [this](const PartitionInfo&) { ++runs; });
    bridge.bind<int>("Twice", [this](int n) {
      ++runs;
      return n * 2;
    });
    // Calls wait until the dispatcher is opened, so the fixture opens it before any test
    // dispatches.
    dispatcher.open();
  }

  Bridge bridge;
  BridgeDispatcher dispatcher{&bridge};
  // Atomic because operations run on dispatcher threads, not the test thread.
  std::atomic<int> runs{0};
};

TEST_F(CountingBridge, RefusesWrongArgumentsWithoutRunningTheOperation) {
  struct Case {
    const char* name;
    std::string message;
    const char* error;
  };
  // Each case is wrong in count, type or shape. The expected error is only a prefix, so detail
  // after it is allowed. Count mismatches name both numbers; for example, two texts for three
  // parameters gives "expected 3 argument(s), got 2". An args object instead of an array is
  // already refused at decoding.
  const std::vector<Case> cases = {
      {"two of three texts", callMessage("LaunchGameWithAutoLogin", {"p1", "acct"}),
       "LaunchGameWithAutoLogin: expected 3 argument(s), got 2"},
      {"four texts", callMessage("LaunchGameWithAutoLogin", {"p1", "acct", "pw", "x"}),
       "LaunchGameWithAutoLogin: expected 3 argument(s), got 4"},
      {"a number for a text", callMessage("LaunchGameWithAutoLogin", {"p1", 7, "pw"}),
       "LaunchGameWithAutoLogin: invalid argument"},
      {"null for a text", callMessage("LaunchGameWithAutoLogin", {"p1", nullptr, "pw"}),
       "LaunchGameWithAutoLogin: invalid argument"},
      {"a text for a record", callMessage("LaunchPartition", {"p1"}), "LaunchPartition: invalid argument"},
      {"a text for a number", callMessage("Twice", {"2"}), "Twice: invalid argument"},
      {"no arguments", callMessage("Twice", Json::array()), "Twice: expected 1 argument(s), got 0"},
      {"arguments not a list", Json{{"token", kToken}, {"call", "Twice"}, {"args", {{"n", 2}}}}.dump(),
       "page message refused: malformed call"},
      {"unknown operation", callMessage("launchGame", Json::array()), "unknown operation: launchGame"},
  };
  for (const Case& c : cases) {
    const Json reply = callThroughShell(dispatcher, c.message);
    EXPECT_EQ(reply["ok"], false) << c.name;
    EXPECT_TRUE(reply.value("error", "").starts_with(c.error)) << c.name << ": " << reply.dump();
  }
  // No refused case may have reached an operation body.
  EXPECT_EQ(runs, 0);

  // A well-formed call still runs afterwards: 21 doubles to 42 and comes back as ok:true with that
  // value, and the run count becomes 1.
  EXPECT_EQ(callThroughShell(dispatcher, callMessage("Twice", {21})), Json({{"ok", true}, {"value", 42}}));
  EXPECT_EQ(runs, 1);
}

TEST_F(CountingBridge, AWrappedCauseReachesThePageAsOneText) {
  const Json reply = callThroughShell(dispatcher, callMessage("LaunchGameWithAutoLogin", {"p1", "玩家", "密码"}));
  // wrap joins the context text and the cause with ": " into the single error string the page
  // receives.
  EXPECT_EQ(reply, Json({{"ok", false}, {"error", "启动游戏失败: 写入登录文件失败: 磁盘已满"}}));
  EXPECT_EQ(runs, 1);
}

TEST(PageMessages, OnlyMessagesSignedWithTheTokenAreAccepted) {
  // Each text is refused for one reason: a missing, altered, truncated or non-text token;
  // unparsable or non-object JSON; an unknown message kind; a drag value the decoder does not
  // take; or a storage value that is not text.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"no token", Json{{"call", "Twice"}, {"args", {1}}}.dump()},
      {"wrong token", Json{{"token", "f" + kToken.substr(1)}, {"call", "Twice"}, {"args", {1}}}.dump()},
      {"token prefix", Json{{"token", kToken.substr(0, 16)}, {"call", "Twice"}, {"args", {1}}}.dump()},
      {"token not text", Json{{"token", 1}, {"call", "Twice"}, {"args", {1}}}.dump()},
      {"not JSON", "{\"token\": \"" + kToken + "\", "},
      {"not an object", Json::array({kToken}).dump()},
      {"unknown kind", Json{{"token", kToken}, {"eval", "1"}}.dump()},
      {"drag of another kind", Json{{"token", kToken}, {"drag", "resize"}}.dump()},
      {"storage with a number", Json{{"token", kToken}, {"storage", {{"k", 1}}}}.dump()},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(decodePageMessage(text, kToken)) << name;
  EXPECT_FALSE(decodePageMessage(callMessage("Twice", {1}), "")) << "an empty token signs nothing";

  // The three accepted kinds: a call keeps its operation and args, a drag of "maximise" sets the
  // maximise flag, and a storage message keeps its object of text values.
  const auto call = decodePageMessage(callMessage("Twice", {1}), kToken);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, PageMessage::Kind::Call);
  EXPECT_EQ(call->operation, "Twice");
  EXPECT_EQ(call->args, Json({1}));
  const auto drag = decodePageMessage(Json{{"token", kToken}, {"drag", "maximise"}}.dump(), kToken);
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->kind, PageMessage::Kind::Drag);
  EXPECT_TRUE(drag->maximise);
  const auto storage = decodePageMessage(Json{{"token", kToken}, {"storage", {{"accounts", "[]"}}}}.dump(), kToken);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->kind, PageMessage::Kind::Storage);
  EXPECT_EQ(storage->storage, Json({{"accounts", "[]"}}));
}

TEST(CallReplies, EncodeResultsAndErrorsForThePage) {
  // Exact texts pin the field order, ok first and then value or error; a null result is still
  // ok:true with value null.
  EXPECT_EQ(encodeCallReply(Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(Json::parse(encodeCallReply(Json{{"Id", "1"}, {"Name", "一区"}})), Json({{"ok", true}, {"value", {{"Id", "1"}, {"Name", "一区"}}}}));
  EXPECT_EQ(encodeCallReply(std::unexpected(Error{"坏了"})), R"({"ok":false,"error":"坏了"})");
  // A text that is not UTF-8 (a file name read from disk, say) still gives a reply.
  EXPECT_EQ(Json::parse(encodeCallReply(Json(std::string("a\xff"))))["value"], "a\xef\xbf\xbd");
}

TEST(BridgeDispatcher, CallsWaitForStartUpThenOverlap) {
  Bridge bridge;
  std::mutex mu;
  std::condition_variable changed;
  bool secondRan = false;
  std::atomic<int> started{0};
  // Blocks until Second has run. It returns true only if it saw secondRan before its 10 s timeout,
  // so its reply value shows whether the two calls overlapped.
  bridge.bind<>("WaitForSecond", [&] {
    ++started;
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return secondRan; });
  });
  bridge.bind<>("Second", [&] {
    ++started;
    {
      std::lock_guard lock(mu);
      secondRan = true;
    }
    changed.notify_all();
  });
  BridgeDispatcher dispatcher(&bridge);
  std::promise<std::string> first, second;
  // Dispatched before open(), so the call is queued. The sleep gives it time to start if the
  // dispatcher ran it early.
  dispatcher.dispatch("WaitForSecond", Json::array(), [&](std::string reply) { first.set_value(reply); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started, 0) << "a call ran before start-up was over";

  // Opening releases the queued call. Second, dispatched after it, must run while WaitForSecond is
  // still waiting, or the first reply would carry false after 10 s.
  dispatcher.open();
  dispatcher.dispatch("Second", Json::array(), [&](std::string reply) { second.set_value(reply); });
  auto firstReply = first.get_future();
  ASSERT_EQ(firstReply.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(firstReply.get(), R"({"ok":true,"value":true})") << "the first call did not see the second run meanwhile";
  // Second returns nothing, which is encoded as value null.
  EXPECT_EQ(second.get_future().get(), R"({"ok":true,"value":null})");
}

// The launcher's own table: a call with arguments no operation takes is refused before any of them
// runs, so none of their effects (window requests, dialogs, events, settings) happens.
TEST(BoundApp, RefusesMalformedCallsBeforeTheOperationRuns) {
  TempDir launcherDir;
  RecordingShell shell;
  // The temporary launcher directory, empty drive list and recording shell keep operations off the
  // real machine and let the test observe window requests, dialogs and events.
  auto app = NewApp("{}");
  app->launcherDirectory = [&] { return launcherDir.str(); };
  app->driveRoots = [] { return std::vector<std::string>{}; };
  app->ctx = &shell;
  const Bridge bridge = bindApp(*app);
  BridgeDispatcher dispatcher(&bridge);
  dispatcher.open();

  ASSERT_TRUE(bridge.has("LaunchGameWithAutoLogin"));
  const Json twoTexts = callThroughShell(dispatcher, callMessage("LaunchGameWithAutoLogin", {"p1", "acct"}));
  EXPECT_EQ(twoTexts["error"], "LaunchGameWithAutoLogin: expected 3 argument(s), got 2");

  // The test relies on five arguments being more than any bound operation takes, so every name
  // must answer with a count error and none may run.
  const Json fiveNulls = Json::array({nullptr, nullptr, nullptr, nullptr, nullptr});
  for (const std::string& name : bridge.names()) {
    const Json reply = callThroughShell(dispatcher, callMessage(name, fiveNulls));
    EXPECT_EQ(reply["ok"], false) << name;
    EXPECT_TRUE(reply.value("error", "").starts_with(name + ": expected ")) << reply.dump();
  }
  // A wrong type with the right count is refused as well.
  EXPECT_EQ(callThroughShell(dispatcher, callMessage("SetGameDir", {42}))["ok"], false);
  EXPECT_EQ(shell.minimised, 0);
  EXPECT_EQ(shell.maximiseToggled, 0);
  EXPECT_EQ(shell.quitRequested, 0);
  EXPECT_TRUE(shell.dialogTitles().empty());
  EXPECT_TRUE(shell.events().empty());
  // Nothing was written to the launcher directory either.
  EXPECT_TRUE(std::filesystem::is_empty(launcherDir.path()));

  // The same operations run when called as bound.
  EXPECT_EQ(callThroughShell(dispatcher, callMessage("WindowMinimise", Json::array()))["ok"], true);
  EXPECT_EQ(shell.minimised, 1);
  // GetConfig returns the configuration built from the empty JSON given to NewApp, so GameExeName
  // shows its default.
  EXPECT_EQ(callThroughShell(dispatcher, callMessage("GetConfig", Json::array()))["value"]["GameExeName"], "lztqol.exe");
}

}  // namespace
