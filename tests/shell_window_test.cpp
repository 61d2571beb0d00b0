// The desktop shell for real: a GTK window with a WebKitGTK view under Xvfb, a small test page, a
// test bridge and a recording fallback. Everything the page does is reported back through a bound
// operation; a driver thread plays the application's part and finally quits.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <webkit2/webkit2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "embedded_proxy/proxy.h"
#include "platform/shell/desktop_shell.h"
#include "platform/shell/page_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

// Last, and its macros with common names undone.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success

// Used to start Xvfb and, filtered, to build the environment of the child that runs without a
// display.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Tests find the shell's window by this exact title, which mixes ASCII and Chinese.
constexpr const char* kWindowTitle = "Shell test 窗口";

// The title bar is marked draggable through the --launcher-drag custom property, and the close
// button is marked no-drag. The sandboxed iframe gets scripts, forms and modals but not
// same-origin. It loads /embedded/probe, which the page files lack, so that path reaches the
// fallback.
constexpr std::string_view kIndexHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title>
<style>
  html, body { margin: 0; height: 100%; background: #161b22; color: #e0e0e0; font-family: sans-serif; }
  #titlebar { --launcher-drag: drag; height: 48px; display: flex; align-items: center; background: #21262d; }
  #titlebar span { padding: 0 20px; }
  #close { --launcher-drag: no-drag; margin-left: auto; width: 60px; height: 48px; }
  iframe { width: 100%; height: 300px; border: 0; background: #0a0a0a; }
</style></head>
<body>
  <div id="titlebar"><span>拖动这里 drag here</span><button id="close">×</button></div>
  <p id="state">loading</p>
  <iframe id="frame" sandbox="allow-scripts allow-forms allow-modals" src="/embedded/probe"></iframe>
  <script type="module" src="/assets/main.js"></script>
</body></html>
)html";

// The script turns undefined into null before reporting. It checks that a removed listener gets
// nothing and that a listener added by the arm event misses earlier events. It then runs a fixed
// series of calls and reports each outcome as resolved or rejected: a wrong argument count, a
// wrong argument type, an extra argument, and Block left pending while Unblock is awaited.
constexpr std::string_view kMainJs = R"js(
const report = (name, value) => App.Report(name, value === undefined ? null : value);
window.addEventListener("message", (event) => report("frame-message", event.data));
const storageNow = () => {
  const all = Object.create(null);
  for (let i = 0; i < localStorage.length; i++) all[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
  return all;
};
const outcome = async (promise) => {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error, type: typeof error };
  }
};

AppEvents.on("tick", (payload) => report("tick-a", payload));
const off = AppEvents.on("tick", (payload) => report("tick-removed", payload));
off();
AppEvents.on("tick", (payload) => report("tick-b", payload));
AppEvents.on("arm", () => {
  AppEvents.on("lonely", (payload) => report("lonely", payload));
  report("armed", true);
});
AppEvents.on("ping", (payload) => report("pong", { payload, origin: location.origin }));
AppEvents.on("navigate-top", (url) => { location.href = url; });
AppEvents.on("frame", (url) => { document.getElementById("frame").src = url; });
AppEvents.on("store", ({ key, value, direct }) => {
  if (direct) localStorage[key] = value;
  else localStorage.setItem(key, value);
  report("stored", key);
});
AppEvents.on("fetch", async (url) => {
  try {
    await fetch(url, { mode: "no-cors", cache: "no-store" });
    report("fetched", { url, answered: true });
  } catch (error) {
    report("fetched", { url, answered: false, error: String(error) });
  }
});

(async () => {
  report("globals", { app: typeof window.App, events: typeof window.AppEvents, names: Object.keys(App).sort() });
  report("echo", await outcome(App.Echo({ text: "中文 </script> \" \\ \u2028 end", list: [1, 2.5, null, true] })));
  report("fail", await outcome(App.Fail()));
  report("arity", await outcome(App.Launch3("a", "b")));
  report("types", await outcome(App.Launch3("a", 2, "c")));
  report("unknown-arity", await outcome(App.Count(1)));
  const blocked = App.Block();
  await App.Unblock();
  report("overlap", await outcome(blocked));
  report("storage", storageNow());
  report("ready", { origin: location.origin, port: location.port });
  document.getElementById("state").textContent = "ready";
})();
)js";

// Served by the fallback as "/embedded/probe" into the sandboxed frame: it tries to reach the
// bound operations the way a hostile website could.
constexpr std::string_view kProbeHtml = R"html(<!doctype html><meta charset="utf-8"><body style="color:#9aa4af">probe
<script>
(async () => {
  const results = { handlers: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.launcherShell), app: typeof window.App };
  const attempt = async (label, message) => {
    try {
      results[label] = "resolved:" + await window.webkit.messageHandlers.launcherShell.postMessage(message);
    } catch (error) {
      results[label] = "rejected:" + error;
    }
  };
  if (results.handlers === "object") {
    await attempt("noToken", JSON.stringify({ call: "Count", args: [] }));
    await attempt("guessedToken", JSON.stringify({ token: "0".repeat(32), call: "Count", args: [] }));
    await attempt("notText", { call: "Count", args: [] });
  }
  parent.postMessage({ probe: results }, "*");
})();
</script>)html";

// The page of another origin, for navigations away from the page.
constexpr std::string_view kForeignHtml = R"html(<!doctype html><meta charset="utf-8"><body>foreign
<script>parent.postMessage({ foreign: location.origin }, "*");</script>)html";

// Only these two files come from the page itself; /embedded/probe is not among them, so it reaches
// the fallback.
const std::vector<EmbeddedFile> kTestPage = {{"index.html", kIndexHtml}, {"assets/main.js", kMainJs}};

// What the page reported through the bound operation "Report".
class Reports {
 public:
  // Stores the value under its name and then wakes every waiter; the lock is released before
  // notifying.
  void add(const std::string& name, const Json& value) {
    {
      std::lock_guard lock(mu_);
      reports_[name].push_back(value);
    }
    changed_.notify_all();
  }

  // The count-th report of that name, once it arrives; nothing after the timeout.
  std::optional<Json> wait(const std::string& name, size_t count = 1, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu_);
    // The predicate counts reports under that name. For example, wait("ready", 2) returns only
    // after the page has loaded a second time, and gives back element 1. operator[] creates an
    // empty list for a name not yet seen.
    if (!changed_.wait_for(lock, timeout, [&] { return reports_[name].size() >= count; })) return std::nullopt;
    return reports_[name][count - 1];
  }

  // Returns a copy made under the lock, so a caller can inspect it while the page keeps reporting.
  std::vector<Json> all(const std::string& name) {
    std::lock_guard lock(mu_);
    return reports_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Json>> reports_;
};

// The application's part: the bound operations, start-up and shutdown.
class TestApplication {
 public:
  // Every bound operation first notes whether it ran before start-up; the main test expects that
  // never to happen.
  TestApplication() {
    bridge.bind<std::string, Json>("Report", [this](const std::string& name, const Json& value) {
      noteCall();
      reports.add(name, value);
    });
    bridge.bind<Json>("Echo", [this](const Json& value) {
      noteCall();
      return value;
    });
    // Returns a wrapped error. The page must receive it as one string that joins the context and
    // the cause with ": ".
    bridge.bind<>("Fail", [this]() -> Result<> {
      noteCall();
      return wrap("启动游戏失败", Error{"找不到游戏程序: lztqol.exe"});
    });
    // Launch3 and Count only count their runs. The tests call them with wrong arguments, or from
    // the frame without a token, and expect both counts to stay 0.
    bridge.bind<std::string, std::string, std::string>(
        "Launch3", [this](const std::string&, const std::string&, const std::string&) {
          noteCall();
          ++launchRuns;
        });
    bridge.bind<>("Count", [this] {
      noteCall();
      ++countRuns;
    });
    // Waits up to 20 s for Unblock and returns whether it came. If calls ran one at a time,
    // Unblock could not run until Block had timed out, and the overlap report would resolve to
    // false.
    bridge.bind<>("Block", [this] {
      noteCall();
      std::unique_lock lock(blockMu_);
      return unblocked_.wait_for(lock, 20s, [this] { return isUnblocked_; });
    });
    bridge.bind<>("Unblock", [this] {
      noteCall();
      {
        std::lock_guard lock(blockMu_);
        isUnblocked_ = true;
      }
      unblocked_.notify_all();
    });
  }

  ShellOptions options(std::vector<EmbeddedFile> page, PageHandler fallback) {
    ShellOptions shell;
    // The window opens at 1000×650, and the drag test finds that it cannot be narrowed below 640.
    shell.window = WindowOptions{kWindowTitle, 1000, 650, 640, 400, true, 22, 27, 34, 255};
    shell.pageFiles = std::move(page);
    shell.fallback = std::move(fallback);
    // The host the authentication dialog must show, in place of the page server's own name.
    shell.websiteHost = "operator.example:8080";
    shell.bridge = &bridge;
    // Records the thread start-up runs on, then publishes the context under startMu_ after a
    // delay. startups rises last, so any bound call that ran during the delay would be counted as
    // early.
    shell.onStartup = [this](ShellContext* context) {
      startupThread = std::this_thread::get_id();
      std::this_thread::sleep_for(300ms);  // calls must wait for start-up, however long it takes
      {
        std::lock_guard lock(startMu_);
        ctx = context;
      }
      started_.notify_all();
      ++startups;
    };
    shell.onShutdown = [this](ShellContext*) { ++shutdowns; };
    return shell;
  }

  // Waits up to 60 s for start-up and returns null if it never came. After a run it still returns
  // the old context, which the dialog test uses to call after shutdown.
  ShellContext* waitForStartup() {
    std::unique_lock lock(startMu_);
    started_.wait_for(lock, 60s, [this] { return ctx != nullptr; });
    return ctx;
  }

  Bridge bridge;
  Reports reports;
  // Atomic counters, because bound operations and start-up run on other threads than the test's
  // checks.
  std::atomic<int> launchRuns{0}, countRuns{0}, callsBeforeStartup{0}, startups{0}, shutdowns{0};
  std::thread::id startupThread;

 private:
  // Reads the atomic startups without startMu_; a call counts as early while start-up has not
  // finished.
  void noteCall() {
    if (startups == 0) ++callsBeforeStartup;
  }

  std::mutex startMu_;
  std::condition_variable started_;
  ShellContext* ctx = nullptr;
  std::mutex blockMu_;
  std::condition_variable unblocked_;
  bool isUnblocked_ = false;
};

// The fallback: records what reaches it and serves the probe for the sandboxed frame.
class RecordingFallback {
 public:
  // Records each path under the lock, then serves the probe for /embedded/probe and the foreign
  // page for every other path.
  PageHandler handler() {
    return [this](const PageRequest& request, PageResponse& response) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(request.path);
      }
      response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      response.body = request.path == "/embedded/probe" ? std::string(kProbeHtml) : std::string(kForeignHtml);
    };
  }

  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Runs `task` on the GTK main thread and waits for its result.
template <typename Task>
auto onGtkThread(Task task) -> decltype(task()) {
  using R = decltype(task());
  // The task lives on the heap because the idle callback runs later, on the GTK thread. The
  // destroy notify deletes it once the source is removed, and the future is taken first so that
  // get() can wait after GLib owns the task. Must not be called on the GTK main thread, where
  // get() would block the very loop that has to run the task.
  auto work = new std::packaged_task<R()>(std::move(task));
  auto result = work->get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      work, [](gpointer data) { delete static_cast<std::packaged_task<R()>*>(data); });
  return result.get();
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Returns the last visible top-level window with exactly this title, or null. Only the list is
// freed here; the windows in it are not owned.
GtkWindow* findWindow(const char* title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* windowTitle = gtk_window_get_title(window);
    if (windowTitle && std::string_view(windowTitle) == title && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = window;
    }
  }
  g_list_free(windows);
  return found;
}

// Depth-first search through containers; returns the first web view found and stops looking there.
WebKitWebView* findWebView(GtkWidget* widget) {
  if (!widget) return nullptr;
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child && !found; child = child->next) found = findWebView(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

// Reads the window's origin on screen and its allocated size on the GTK thread. Returns nothing
// while the window has no GDK window yet.
std::optional<Geometry> windowGeometry() {
  return onGtkThread([]() -> std::optional<Geometry> {
    GtkWindow* window = findWindow(kWindowTitle);
    if (!window || !gtk_widget_get_window(GTK_WIDGET(window))) return std::nullopt;
    Geometry g;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &g.x, &g.y);
    g.width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
    g.height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
    return g;
  });
}

// Real pointer input through the X server, as a player's mouse would give it.
class Pointer {
 public:
  Pointer() : display_(XOpenDisplay(nullptr)) {}
  ~Pointer() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Presses at `from`, moves in steps to `to`, releases.
  void drag(int fromX, int fromY, int toX, int toY) {
    moveTo(fromX, fromY);
    button(true);
    std::this_thread::sleep_for(400ms);  // the page reports the press on its drag region meanwhile
    // Ten steps. For a move from x 300 to 420, step 3 lands at 300 + 120*3/10 = 336, and step 10
    // lands exactly on the target.
    for (int step = 1; step <= 10; ++step) {
      moveTo(fromX + (toX - fromX) * step / 10, fromY + (toY - fromY) * step / 10);
      std::this_thread::sleep_for(40ms);
    }
    button(false);
    // The pause after release lets the move or resize take effect before the caller reads the
    // geometry.
    std::this_thread::sleep_for(400ms);
  }

  void click(int x, int y, unsigned buttonNumber) {
    moveTo(x, y);
    button(true, buttonNumber);
    std::this_thread::sleep_for(30ms);
    button(false, buttonNumber);
  }

 private:
  void moveTo(int x, int y) {
    // Screen -1 means the current screen. XFlush sends the event at once instead of when the
    // output buffer fills.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(20ms);
  }
  void button(bool down, unsigned buttonNumber = 1) {
    XTestFakeButtonEvent(display_, buttonNumber, down, CurrentTime);
    XFlush(display_);
  }

  Display* display_;
};

// Returns everything the command wrote to standard output, or an empty string if popen fails.
std::string runCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

// Sends one raw request to the shell's page server and returns the status line.
std::string statusLineFor(int port, const std::string& hostHeader) {
  // With -w, curl prints only the HTTP status code, and the body goes to /dev/null, so the result
  // is a bare three-digit code such as 421.
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' -H 'Host: " + hostHeader +
                              "' http://127.0.0.1:" + std::to_string(port) + "/embedded/curl-foreign-host";
  return runCommand(command);
}

// An X server of this test process's own, so that the pointer input and window positions of these
// tests meet no window of another test running at the same time.
class PrivateDisplay : public testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("LAUNCHER_SHELL_TEST_NO_DISPLAY")) return;  // the child that must find no display
    int ready[2];
    // Xvfb writes its display number and a newline to the descriptor given with -displayfd. The
    // loop below collects the digits, so "5\n" becomes DISPLAY=:5.
    if (pipe(ready) != 0) return;
    std::string fd = std::to_string(ready[1]);
    std::string program = "Xvfb", displayfd = "-displayfd", screenOption = "-screen", screen = "0",
                size = "1280x800x24", nolisten = "-nolisten", tcp = "tcp", terminate = "-terminate";
    // -terminate: the server also ends when this process does without tearing down (its last client goes).
    char* argv[] = {program.data(), displayfd.data(), fd.data(), screenOption.data(), screen.data(), size.data(),
                    nolisten.data(), tcp.data(), terminate.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child closes the read end it does not need, and its standard error goes to /dev/null.
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&server_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so read returns 0 if Xvfb exits without writing a number.
    close(ready[1]);
    std::string number;
    char c;
    while (spawned == 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    // Without a server of its own, the tests use whatever DISPLAY is already set, or skip if none
    // is.
    if (spawned != 0 || number.empty()) {
      std::fprintf(stderr, "no X server of the test's own (Xvfb): using DISPLAY as it is\n");
      server_ = 0;
      return;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  // Ends the private Xvfb and reaps it; server_ is 0 when none was started.
  void TearDown() override {
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
  }

 private:
  pid_t server_ = 0;
};

// Registered during static initialisation, so gtest runs SetUp before any test and TearDown after
// all of them.
[[maybe_unused]] testing::Environment* const kPrivateDisplay = testing::AddGlobalTestEnvironment(new PrivateDisplay);

class ShellWindowTest : public testing::Test {
 protected:
  // Skips without a display. XDG_DATA_HOME is pointed at a temporary folder, so page storage lands
  // there and the storage test can read it back.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (Xvfb)";
    ::setenv("XDG_DATA_HOME", dataHome.str().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser keeps its settings in this process
  }

  // Runs the shell on this thread while `drive` plays the application on another; `drive` ends with a
  // quit, which is also sent when it fails midway.
  void runShell(TestApplication& app, std::vector<EmbeddedFile> page, PageHandler fallback,
                const std::function<void(ShellContext*)>& drive) {
    // The driver can only act once start-up has handed it a context; without one it records a
    // failure and returns.
    std::thread driver([&] {
      ShellContext* ctx = app.waitForStartup();
      if (!ctx) {
        ADD_FAILURE() << "start-up callback never ran";
        return;
      }
      // The guard calls quit when drive returns, including an early return from a failed ASSERT,
      // so runDesktopShell comes back and join can finish.
      struct QuitAtEnd {
        ShellContext* ctx;
        ~QuitAtEnd() { ctx->quit(); }
      } quitAtEnd{ctx};
      drive(ctx);
    });
    // runDesktopShell runs on the test's own thread, which the test later compares with the
    // start-up thread.
    const Result<> run = runDesktopShell(app.options(std::move(page), std::move(fallback)));
    driver.join();
    EXPECT_TRUE(run) << run.error().message;
  }

  TempDir dataHome;
};

TEST_F(ShellWindowTest, PageCallsEventsFrameAndWindowThroughTheRealView) {
  TestApplication app;
  RecordingFallback fallback;
  RecordingFallback foreignFallback;
  // A second page server with its own fallback plays a site of another origin.
  auto foreign = PageServer::start({}, foreignFallback.handler());
  ASSERT_TRUE(foreign);
  const std::string foreignUrl = (*foreign)->origin() + "/foreign";
  const std::thread::id mainThread = std::this_thread::get_id();

  runShell(app, kTestPage, fallback.handler(), [&](ShellContext* ctx) {
    const auto report = [&](const std::string& name, size_t count = 1) {
      const auto value = app.reports.wait(name, count);
      if (!value) ADD_FAILURE() << "the page never reported " << name << " #" << count;
      return value.value_or(Json());
    };
    const auto ready = app.reports.wait("ready");
    ASSERT_TRUE(ready) << "the page never became ready";
    const std::string origin = (*ready)["origin"];
    // The origin must be an http address under .localhost, on the port the page reported.
    EXPECT_TRUE(origin.starts_with("http://") && origin.ends_with(".localhost:" + std::string((*ready)["port"])))
        << origin;

    // The page's globals and a bound call round trip.
    const Json globals = report("globals");
    EXPECT_EQ(globals["app"], "object");
    EXPECT_EQ(globals["events"], "object");
    // The page lists the names sorted, so bridge.names() must give them in that same order.
    EXPECT_EQ(globals["names"], Json(app.bridge.names()));
    const Json sent = {{"text", "中文 </script> \" \\ \u2028 end"}, {"list", {1, 2.5, nullptr, true}}};
    // The text holds </script>, a quote, a backslash and U+2028, which break naive embedding of
    // JSON in a script; it must come back unchanged.
    EXPECT_EQ(report("echo")["resolved"], sent);

    // Errors arrive as one text, the wrapped cause included; refused calls never run.
    const Json failed = report("fail");
    EXPECT_EQ(failed["rejected"], "启动游戏失败: 找不到游戏程序: lztqol.exe");
    EXPECT_EQ(failed["type"], "string");
    EXPECT_TRUE(report("arity").contains("rejected"));
    EXPECT_TRUE(report("types").contains("rejected"));
    EXPECT_TRUE(report("unknown-arity").contains("rejected"));
    // Launch3 never ran: both refused calls were stopped before reaching the handler.
    EXPECT_EQ(app.launchRuns, 0);
    // A call that waits for a later one finishes: calls run at the same time.
    EXPECT_EQ(report("overlap")["resolved"], true);

    // The sandboxed frame loaded "/embedded/probe" through the fallback, sees the message channel,
    // and cannot call anything without the top frame's token.
    const auto probeMessage = app.reports.wait("frame-message");
    ASSERT_TRUE(probeMessage);
    const Json probe = (*probeMessage)["probe"];
    EXPECT_EQ(probe["handlers"], "object");
    EXPECT_EQ(probe["app"], "undefined");
    for (const char* attempt : {"noToken", "guessedToken", "notText"}) {
      // Each attempt from the frame must be rejected with text containing "refused".
      EXPECT_NE(probe.value(attempt, "").find("refused"), std::string::npos) << attempt << ": " << probe.dump();
    }
    EXPECT_EQ(app.countRuns, 0);

    // Events from another thread reach every listener present; none is queued for a later one.
    std::thread([&] {
      // The first lonely is sent before its listener exists and must be lost. The second, sent
      // after armed, must arrive.
      ctx->emit("lonely", {{"n", 1}});
      ctx->emit("tick", {{"n", 7}, {"text", "中文 </script> \u2028"}});
      ctx->emit("arm", nullptr);
    }).join();
    ASSERT_TRUE(app.reports.wait("armed"));
    ctx->emit("lonely", {{"n", 2}});
    ASSERT_TRUE(app.reports.wait("lonely"));
    ctx->emit("ping", "after lonely");
    ASSERT_TRUE(app.reports.wait("pong"));
    // Each report is a call of its own, and calls may finish in any order.
    ASSERT_TRUE(app.reports.wait("tick-a"));
    ASSERT_TRUE(app.reports.wait("tick-b"));
    EXPECT_EQ(app.reports.all("lonely"), std::vector<Json>{Json({{"n", 2}})});
    const Json tick = {{"n", 7}, {"text", "中文 </script> \u2028"}};
    EXPECT_EQ(app.reports.all("tick-a"), std::vector<Json>{tick});
    EXPECT_EQ(app.reports.all("tick-b"), std::vector<Json>{tick});
    EXPECT_TRUE(app.reports.all("tick-removed").empty());

    // Requests for the page server under another name are refused before the fallback.
    const int port = std::stoi(std::string((*ready)["port"]));
    for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/embedded/webkit-foreign-host",
                                  "http://localhost:" + std::to_string(port) + "/embedded/webkit-foreign-host"}) {
      ctx->emit("fetch", url);
    }
    for (size_t i = 1; i <= 2; ++i) EXPECT_EQ(report("fetched", i)["answered"], true);
    EXPECT_EQ(statusLineFor(port, "evil.example:" + std::to_string(port)), "421");
    EXPECT_EQ(statusLineFor(port, origin.substr(7)), "200");

    // The website's frame may go to another origin; the top frame may not.
    ctx->emit("frame", foreignUrl);
    // The second frame message comes from the foreign page now loaded in the frame.
    const auto foreignFrame = app.reports.wait("frame-message", 2);
    ASSERT_TRUE(foreignFrame);
    EXPECT_EQ((*foreignFrame)["foreign"], (*foreign)->origin());
    ctx->emit("navigate-top", foreignUrl + "?top");
    // Waits up to 5 s until the foreign server has seen two requests, the frame's and the
    // top-frame navigation's, then another 500 ms. The later pong must still come from the
    // original origin.
    for (int i = 0; i < 100 && foreignFallback.paths().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    ctx->emit("ping", "after navigation");
    const auto pong = app.reports.wait("pong", 2);
    ASSERT_TRUE(pong) << "the page is gone after a top-frame navigation";
    EXPECT_EQ((*pong)["origin"], origin);

    // Dragging on the title bar moves the window; on a no-drag button it does not; an edge resizes.
    Pointer pointer;
    ASSERT_TRUE(pointer.ok());
    const auto before = windowGeometry();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->width, 1000);
    EXPECT_EQ(before->height, 650);
    // Presses on the title bar 300 px in and 24 px down (the bar is 48 px high) and moves by 120
    // and 70.
    pointer.drag(before->x + 300, before->y + 24, before->x + 420, before->y + 24 + 70);
    const auto moved = windowGeometry();
    EXPECT_EQ(moved->x - before->x, 120);
    EXPECT_EQ(moved->y - before->y, 70);
    EXPECT_EQ(moved->width, before->width);
    // This drag starts 30 px from the right edge, on the close button, which is 60 px wide and
    // marked no-drag.
    pointer.drag(moved->x + moved->width - 30, moved->y + 24, moved->x + moved->width - 30 - 100, moved->y + 24 + 60);
    const auto notMoved = windowGeometry();
    EXPECT_EQ(notMoved->x, moved->x);
    EXPECT_EQ(notMoved->y, moved->y);
    // 2 px from the right edge lies on the resize border; dragging left by 150 narrows the window
    // by 150 without moving its left side.
    pointer.drag(notMoved->x + notMoved->width - 2, notMoved->y + 300, notMoved->x + notMoved->width - 2 - 150,
                 notMoved->y + 300);
    const auto resized = windowGeometry();
    EXPECT_EQ(resized->width, notMoved->width - 150);
    EXPECT_EQ(resized->x, notMoved->x);
    // Dragging the edge to 100 px from the left asks for a width far below 640.
    pointer.drag(resized->x + resized->width - 2, resized->y + 300, resized->x + 100, resized->y + 300);
    EXPECT_EQ(windowGeometry()->width, 640) << "the minimum width holds";

    // The web view offers no menu of its own.
    const auto visibleWindows = [] {
      return onGtkThread([] {
        int count = 0;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) count += gtk_widget_get_visible(GTK_WIDGET(item->data));
        g_list_free(windows);
        return count;
      });
    };
    const int windowsBefore = visibleWindows();
    const auto now = windowGeometry();
    // Button 3 is the right button; a context menu would add a visible top-level window.
    pointer.click(now->x + 200, now->y + 200, 3);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(visibleWindows(), windowsBefore);
    pointer.click(now->x + 200, now->y + 200, 1);  // closes a menu that opened after all

    std::this_thread::sleep_for(300ms);
    // Saves a screenshot of the whole screen into the build folder with the import command; its
    // output and result are ignored.
    runCommand("import -window root " LAUNCHER_BINARY_DIR "/shell_window.png 2>&1");

    // Without its web process the page would be gone with the window's buttons: it is loaded again.
    const bool terminated = onGtkThread([] {
      // Ending the view's web process must make the shell load the page again, which the second
      // ready report shows.
      WebKitWebView* view = findWebView(GTK_WIDGET(findWindow(kWindowTitle)));
      if (view) webkit_web_view_terminate_web_process(view);
      return view != nullptr;
    });
    ASSERT_TRUE(terminated);
    EXPECT_TRUE(app.reports.wait("ready", 2)) << "the page was not loaded again";
  });

  // After the run: no call before start-up, one start-up on another thread than runDesktopShell's,
  // and one shutdown.
  EXPECT_EQ(app.callsBeforeStartup, 0);
  EXPECT_EQ(app.startups, 1);
  EXPECT_NE(app.startupThread, mainThread);
  EXPECT_EQ(app.shutdowns, 1);
  const auto paths = fallback.paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/embedded/probe"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "/embedded/webkit-foreign-host"), paths.end());
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/embedded/curl-foreign-host"), 1)
      << "only the request under the page's own name reached the fallback";
}

TEST_F(ShellWindowTest, DirectoryDialogAnswersTheCallingThread) {
  TestApplication app;
  RecordingFallback fallback;
  TempDir folder;
  runShell(app, kTestPage, fallback.handler(), [&](ShellContext* ctx) {
    ASSERT_TRUE(app.reports.wait("ready"));
    // Picks `choice` in the open dialog titled `title`, or cancels it when `choice` is empty. The
    // chooser takes a folder in asynchronously, so it is answered once it shows the folder.
    auto answerDialog = [](const std::string& title, const std::string& choice) {
      bool folderSet = false;
      for (int attempt = 0; attempt < 400; ++attempt) {
        const bool answered = onGtkThread([&] {
          GtkWindow* dialog = findWindow(title.c_str());
          if (!dialog || !GTK_IS_FILE_CHOOSER(dialog)) return false;
          GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
          if (choice.empty()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return true;
          }
          // The folder is set until the chooser accepts it, and only once after that. The dialog
          // is accepted only when get_filename shows the chosen folder.
          if (!folderSet) folderSet = gtk_file_chooser_set_current_folder(chooser, choice.c_str());
          char* shown = gtk_file_chooser_get_filename(chooser);
          const bool ready = shown && choice == shown;
          g_free(shown);
          if (ready) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
          return ready;
        });
        if (answered) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };

    // openDirectoryDialog blocks its caller until the dialog is answered, so it runs on another
    // thread while this one answers through the GTK thread.
    auto picked = std::async(std::launch::async, [&] { return ctx->openDirectoryDialog("选择游戏目录"); });
    ASSERT_TRUE(answerDialog("选择游戏目录", folder.str()));
    const auto chosen = picked.get();
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(*chosen, folder.str());

    auto cancelled = std::async(std::launch::async, [&] { return ctx->openDirectoryDialog("另一个标题"); });
    ASSERT_TRUE(answerDialog("另一个标题", ""));
    const auto none = cancelled.get();
    ASSERT_TRUE(none) << none.error().message;
    // Cancelling is a success with an empty path, not an error.
    EXPECT_EQ(*none, "");
  });
  // Once the shell has ended, no dialog can be shown.
  EXPECT_FALSE(app.waitForStartup()->openDirectoryDialog("太晚了"));
}

// Points the test page's website frame at `path` of the page's origin.
void openInFrame(const char* path) {
  onGtkThread([path] {
    WebKitWebView* view = findWebView(GTK_WIDGET(findWindow(kWindowTitle)));
    // The script is evaluated without waiting for its result; returning true only gives
    // onGtkThread a value type.
    const std::string script = fmt::format("document.getElementById('frame').src = '{}'", path);
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
  });
}

// A website in the frame that asks for HTTP authentication: the player is asked by a dialog that
// names the website and its realm, never the page server's secret host.
class AuthenticatingFallback {
 public:
  PageHandler handler() {
    return [this](const PageRequest& request, PageResponse& response) {
      const std::string authorization = headerValue(request.headers, "Authorization");
      {
        std::lock_guard lock(mu_);
        // The Host of the latest request is kept so the test can check that the dialog hides the
        // page server's name.
        pageHost_ = headerValue(request.headers, "Host");
        seen_.push_back(request.path + " " + authorization);
      }
      response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      if (request.path == "/embedded/private" && authorization == "Basic Z2065Y+j5Luk") {  // gm:口令
        response.body = "<p>welcome</p>";
        return;
      }
      // Both protected paths refuse with 401 and a realm of their own, which the dialog must show.
      if (request.path == "/embedded/private" || request.path == "/embedded/other") {
        response.status = 401;
        const char* realm = request.path == "/embedded/private" ? "运营后台" : "another realm";
        response.headers.emplace_back("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", realm));
        response.body = "<p>the site's own refusal</p>";
        return;
      }
      // Every other path gets the probe or the foreign page, as in RecordingFallback.
      response.body = std::string(request.path == "/embedded/probe" ? kProbeHtml : kForeignHtml);
    };
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string pageHost() {
    std::lock_guard lock(mu_);
    return pageHost_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::string pageHost_;
};

// Collects the widget and all its descendants depth first, each parent before its children.
void collectWidgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child; child = child->next) collectWidgets(GTK_WIDGET(child->data), out);
  g_list_free(children);
}

TEST_F(ShellWindowTest, HttpAuthenticationDialogNamesTheWebsiteAndItsRealm) {
  TestApplication app;
  AuthenticatingFallback fallback;
  runShell(app, kTestPage, fallback.handler(), [&](ShellContext*) {
    ASSERT_TRUE(app.reports.wait("ready"));
    // Answers the dialog once it shows: its text, after filling in the fields when `user` is set.
    const auto answer = [](const char* user, const char* password) -> std::optional<std::string> {
      // Tries for up to 20 s (400 × 50 ms). Each attempt reads all label texts, fills the entries
      // and answers the dialog in one step on the GTK thread.
      for (int attempt = 0; attempt < 400; ++attempt) {
        auto text = onGtkThread([&]() -> std::optional<std::string> {
          GtkWindow* dialog = findWindow("登录网站");
          if (!dialog) return std::nullopt;
          std::vector<GtkWidget*> widgets;
          collectWidgets(GTK_WIDGET(dialog), widgets);
          std::string labels;
          for (GtkWidget* widget : widgets) {
            if (GTK_IS_LABEL(widget)) labels += std::string(gtk_label_get_text(GTK_LABEL(widget))) + "\n";
            // The password field is the one that hides what is typed.
            if (user && GTK_IS_ENTRY(widget)) {
              // A visible entry gets the user name, and a hidden one the password.
              gtk_entry_set_text(GTK_ENTRY(widget), gtk_entry_get_visibility(GTK_ENTRY(widget)) ? user : password);
            }
          }
          gtk_dialog_response(GTK_DIALOG(dialog), user ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
          return labels;
        });
        if (text) return text;
        std::this_thread::sleep_for(50ms);
      }
      return std::nullopt;
    };
    const auto waitForSeen = [&](const std::string& entry) {
      for (int attempt = 0; attempt < 400; ++attempt) {
        const auto seen = fallback.seen();
        if (std::find(seen.begin(), seen.end(), entry) != seen.end()) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };

    openInFrame("/embedded/private");
    const auto asked = answer("gm", "口令");
    ASSERT_TRUE(asked) << "no dialog";
    EXPECT_NE(asked->find("operator.example:8080"), std::string::npos) << *asked;
    EXPECT_NE(asked->find("运营后台"), std::string::npos) << *asked;
    const std::string pageHost = fallback.pageHost();
    // The part of the page server's host before the first dot is the name the dialog must not
    // show.
    const std::string secret = pageHost.substr(0, pageHost.find('.'));
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(asked->find(secret), std::string::npos) << *asked;
    // The credentials are checked by the exact Authorization header the site received.
    EXPECT_TRUE(waitForSeen("/embedded/private Basic Z2065Y+j5Luk")) << "the credentials never reached the website";

    // Cancelling shows the site's own answer; nothing more is sent.
    openInFrame("/embedded/other");
    const auto cancelled = answer(nullptr, nullptr);
    ASSERT_TRUE(cancelled);
    EXPECT_NE(cancelled->find("another realm"), std::string::npos) << *cancelled;
    // The number of requests at cancel time must not grow in the next 500 ms: no retry follows a
    // cancel.
    const size_t requestsWhenCancelled = fallback.seen().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fallback.seen().size(), requestsWhenCancelled);
    EXPECT_FALSE(onGtkThread([] { return findWindow("登录网站") != nullptr; })) << "the dialog stays open";
  });
}

// The real proxy in the real window, for a website under a path: the frame follows the website's
// redirects and links to what they name, and nothing of the page's own address reaches the site.
TEST_F(ShellWindowTest, AWebsiteUnderAPathWorksInTheFrame) {
  struct Visit {
    std::string path;
    std::string referer;
  };
  std::mutex mu;
  std::vector<Visit> visits;
  TestHttpServer site;
  // Every request is logged with its Referer before routing; returning Unhandled lets the routes
  // below answer it.
  site.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    visits.push_back({req.path, req.get_header_value("Referer")});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  site.server.Get("/portal/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/portal/login/"); });
  site.server.Get("/portal/login/", [](const httplib::Request&, httplib::Response& res) {
    // The page follows its own link, as a player would click it.
    res.set_content(R"(<!doctype html><a id="next" href="/portal/news/">news</a>
<script>addEventListener("load", () => document.getElementById("next").click());</script>)", "text/html; charset=utf-8");
  });
  site.server.Get("/portal/news/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/portal/news/today"); });
  site.server.Get("/portal/news/today", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><p>today</p>", "text/html; charset=utf-8");
  });
  site.start();
  const auto pathsSeen = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> paths;
    for (const Visit& visit : visits) paths.push_back(visit.path);
    return paths;
  };

  TestApplication app;
  // newEmbeddedProxy points the fallback at the site's /portal/ address.
  runShell(app, kTestPage, newEmbeddedProxy(site.url("/portal/")), [&](ShellContext*) {
    ASSERT_TRUE(app.reports.wait("ready"));
    openInFrame("/embedded/");
    // Waits until five requests have arrived, the probe and the four portal pages, then a little
    // longer to catch any extra one.
    for (int attempt = 0; attempt < 400 && pathsSeen().size() < 5; ++attempt) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
  });
  // The test page's frame first shows "/embedded/probe", the website's "/probe".
  EXPECT_EQ(pathsSeen(), (std::vector<std::string>{"/probe", "/portal/", "/portal/login/", "/portal/news/", "/portal/news/today"}));
  std::lock_guard lock(mu);
  for (const Visit& visit : visits) {
    // No Referer may mention localhost, so the page server's address never reaches the site.
    EXPECT_EQ(visit.referer.find("localhost"), std::string::npos) << visit.path << " came with " << visit.referer;
    // The link's page, at its address on the website.
    if (visit.path == "/portal/news/") EXPECT_EQ(visit.referer, site.url("/portal/login/"));
  }
}

TEST_F(ShellWindowTest, LocalStorageSurvivesARestartThoughTheOriginChanges) {
  std::string firstOrigin;
  {
    TestApplication app;
    RecordingFallback fallback;
    runShell(app, kTestPage, fallback.handler(), [&](ShellContext* ctx) {
      const auto ready = app.reports.wait("ready");
      ASSERT_TRUE(ready);
      firstOrigin = (*ready)["origin"];
      EXPECT_EQ(*app.reports.wait("storage"), Json::object());
      ctx->emit("store", {{"key", "accounts"}, {"value", "[{\"id\":\"a1\",\"account\":\"玩家\"}]"}});
      ctx->emit("store", {{"key", "selected_partition_id"}, {"value", "p7"}});
      // A __proto__ key and a value with U+2028, </script> and quotes check that odd keys stay
      // plain keys and text comes back unchanged; storageNow uses an object without a prototype so
      // that __proto__ reads back as an ordinary entry.
      ctx->emit("store", {{"key", "__proto__"}, {"value", "\u2028 </script> \"'"}});
      // direct stores by property assignment instead of setItem.
      ctx->emit("store", {{"key", "written_directly"}, {"value", "yes"}, {"direct", true}});
      ASSERT_TRUE(app.reports.wait("stored", 4));
    });
  }
  TestApplication app;
  RecordingFallback fallback;
  runShell(app, kTestPage, fallback.handler(), [&](ShellContext*) {
    const auto ready = app.reports.wait("ready");
    ASSERT_TRUE(ready);
    // The second run gets a different origin, yet it must read back the same entries.
    EXPECT_NE((*ready)["origin"], firstOrigin);
    const Json expected = {{"accounts", "[{\"id\":\"a1\",\"account\":\"玩家\"}]"},
                           {"selected_partition_id", "p7"},
                           {"__proto__", "\u2028 </script> \"'"},
                           {"written_directly", "yes"}};
    // Local storage has no order of its own.
    EXPECT_EQ(nlohmann::json::parse(app.reports.wait("storage")->dump()), nlohmann::json::parse(expected.dump()));
  });
  // The stored data file must be readable and writable by its owner only, mode 0600.
  const auto stored = dataHome.path() / "cangling-launcher" / "page_storage.json";
  EXPECT_EQ(std::filesystem::status(stored).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ShellWithoutDisplay, RunReportsAnErrorInsteadOfCrashing) {
  // The test runs itself in a child without DISPLAY or WAYLAND_DISPLAY. The child prints the run's
  // error and exits with 3 on failure, 0 on success.
  if (std::getenv("LAUNCHER_SHELL_TEST_NO_DISPLAY")) {
    // The child: GTK has never been started in this process and there is no display to open.
    TestApplication app;
    const Result<> run = runDesktopShell(app.options(kTestPage, nullptr));
    std::printf("%s\n", run ? "ran" : run.error().message.c_str());
    std::fflush(stdout);
    // _Exit skips destructors and gtest's own result reporting, so the exit code is exactly the
    // one given here.
    std::_Exit(run ? 0 : 3);
  }
  // The marker variable also keeps PrivateDisplay from starting an Xvfb in the child.
  std::vector<std::string> environment = {"LAUNCHER_SHELL_TEST_NO_DISPLAY=1"};
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("DISPLAY=") && !text.starts_with("WAYLAND_DISPLAY=")) environment.emplace_back(text);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ShellWithoutDisplay.RunReportsAnErrorInsteadOfCrashing";
  // /proc/self/exe names this test binary, and it is also passed as the child's argv[0].
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes into the pipe; the parent reads until the pipe closes, then
  // reaps the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the write end lets read return 0 once the child has exited.
  close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 3) << output;
  // The error text must contain "no display".
  EXPECT_NE(output.find("no display"), std::string::npos) << output;
}

}  // namespace
