// Start-up of the desktop shell, measured the way a player feels it: from starting the process to the
// page's first answered call, and the memory the window takes once the page has loaded (the launcher
// process with the WebKit processes it starts). Runs under a display, e.g.
//   xvfb-run -a build/bench_shell_startup [runs]
// A plain WebKitGTK window answering the same question is measured alongside, as the baseline.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/desktop_shell.h"

// Passed to posix_spawn so each child inherits this process's environment, including the
// XDG_DATA_HOME that runOnce sets just before spawning.
extern char** environ;

namespace {

constexpr std::string_view kIndexHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title></head>"
    "<body style=\"background:#161b22\"><script type=\"module\" src=\"/assets/main.js\"></script></body></html>";
// The page calls Ping and, once that call is answered, Loaded; the shell child takes its timestamp
// in the Loaded handler.
constexpr std::string_view kMainJs = "App.Ping().then(() => App.Loaded());";

// CLOCK_MONOTONIC is system-wide, so a reading taken in the child can be subtracted from the
// parent's reading taken before the spawn.
int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A "Name:   123 kB" line of a /proc file, in kB; 0 when absent.
long procField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The prefix must be the name followed by a colon; strtol skips the padding and stops at "
    // kB", so "VmRSS:   123 kB" gives 123.
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

// This process and every process below it.
std::vector<pid_t> processTree() {
  // Collects (pid, parent pid) for every process first, then walks down from this one.
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent pid
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The command name in parentheses may itself hold spaces or ')', so the fields are read after
    // the last ')'. A process that exited meanwhile yields an empty line and is skipped.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    // After ") " come the state letter and then the parent pid.
    rest >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> tree = {getpid()};
  // Indexed loop, since push_back invalidates iterators: each pid appended here is scanned in a
  // later pass, so grandchildren are found too.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// Prints when the page had its first answer and, a moment later, the memory of the process tree.
void reportLoaded(int64_t answered) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the page settle before counting memory
  long selfRss = 0, childRss = 0, pss = 0;
  int processes = 0;
  for (pid_t pid : processTree()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const long rss = procField(dir + "/status", "VmRSS");
    (pid == getpid() ? selfRss : childRss) += rss;
    // Pss splits shared pages among the processes that map them, so unlike RSS the sum does not
    // count shared libraries repeatedly.
    pss += procField(dir + "/smaps_rollup", "Pss");
    ++processes;
  }
  // This line is the only output runOnce parses; its format must stay in step with the sscanf
  // there.
  std::printf("answered %lld rss_self %ld rss_children %ld pss_total %ld processes %d\n",
              static_cast<long long>(answered), selfRss, childRss, pss, processes);
  // stdout is a pipe and so fully buffered; the bare child calls _Exit right after this, which
  // would drop unflushed output.
  std::fflush(stdout);
}

// The launcher's shell: page server, injected script, bridge on threads of their own.
int runShellChild() {
  Bridge bridge;
  // Filled in by onStartup; the Loaded binding relies on that having run before the page can call
  // it.
  ShellContext* context = nullptr;
  bridge.bind<>("Ping", [] { return std::string("pong"); });
  bridge.bind<>("Loaded", [&] {
    reportLoaded(monotonicNanoseconds());
    context->quit();
  });

  ShellOptions options;
  options.window = WindowOptions{"bench", 1000, 650, 640, 400, true, 22, 27, 34, 255};
  options.pageFiles = {{"index.html", kIndexHtml}, {"assets/main.js", kMainJs}};
  // Any path not among pageFiles answers 404.
  options.fallback = [](const PageRequest&, PageResponse& response) { response.status = 404; };
  options.bridge = &bridge;
  options.onStartup = [&](ShellContext* ctx) { context = ctx; };
  const Result<> run = runDesktopShell(options);
  if (!run) std::fprintf(stderr, "%s\n", run.error().message.c_str());
  // _Exit runs no destructors or atexit handlers, so all streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(run ? 0 : 1);
}

// The baseline: a plain WebKitGTK window whose page asks the same question through a message handler
// with a reply, the page given as a string. What the launcher's shell adds shows against it.
int runBareChild() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 650);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The detail "::bench" limits the handler to messages posted to the handler registered as
  // "bench".
  g_signal_connect(content, "script-message-with-reply-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     char* text = jsc_value_to_string(value);
                     const bool loaded = std::string_view(text) == "loaded";
                     g_free(text);
                     if (loaded) {
                       reportLoaded(monotonicNanoseconds());
                       std::_Exit(0);
                     }
                     // Any message other than "loaded" is answered with "pong", which resolves the
                     // page's promise.
                     JSCValue* pong = jsc_value_new_string(jsc_value_get_context(value), "pong");
                     webkit_script_message_reply_return_value(reply, pong);
                     g_object_unref(pong);
                     return TRUE;
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><body style=\"background:#161b22\"><script>"
                            "const bench = window.webkit.messageHandlers.bench;"
                            "bench.postMessage('ping').then(() => bench.postMessage('loaded'));</script>",
                            "http://bench.localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  // Reached only if the main loop returns without a report; counted as failure.
  return 1;
}

struct Sample {
  double startupMs = 0;
  long rssSelf = 0, rssChildren = 0, pss = 0;
  int processes = 0;
};

bool runOnce(const std::string& mode, const std::string& dataHome, Sample& sample) {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // posix_spawn wants mutable argv strings, so both live in local std::string objects for the
  // call.
  std::string self = "/proc/self/exe", modeArgument = mode;
  char* argv[] = {self.data(), modeArgument.data(), nullptr};
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);

  // Taken before the spawn, so the figure includes process creation and library loading.
  const int64_t started = monotonicNanoseconds();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // read sees end of file only once every copy of the write end is closed; the parent's copy must
  // go first.
  close(out[1]);
  std::string output;
  char buffer[1024];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  // When the spawn failed, no process held the write end, so the read above already ended at once.
  if (spawned != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);

  long long answered = 0;
  // All five fields are required; otherwise whatever the child wrote is shown.
  if (std::sscanf(output.c_str(), "answered %lld rss_self %ld rss_children %ld pss_total %ld processes %d", &answered,
                  &sample.rssSelf, &sample.rssChildren, &sample.pss, &sample.processes) != 5) {
    std::fprintf(stderr, "run failed: %s\n", output.c_str());
    return false;
  }
  // Nanoseconds to milliseconds: a difference of 1,250,000,000 gives 1250 ms.
  sample.startupMs = double(answered - started) / 1e6;
  return true;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Summary {
  double startupMs;
  long rss, pss;
};

std::optional<Summary> measure(const std::string& label, const std::string& mode, int runs) {
  char pattern[] = "/tmp/bench-shell-XXXXXX";
  // One data directory serves every run of a mode, so later runs find what earlier ones left in
  // it.
  const std::string dataHome = mkdtemp(pattern);
  std::vector<double> times;
  std::vector<long> rss, pss;
  for (int i = 0; i < runs; ++i) {
    Sample sample;
    // A single failed run abandons the whole mode, so each returned median covers exactly `runs`
    // samples.
    if (!runOnce(mode, dataHome, sample)) return std::nullopt;
    std::printf("%s run %d: first answered call after %.0f ms; RSS %ld kB own + %ld kB WebKit (%d processes), PSS %ld kB\n",
                label.c_str(), i + 1, sample.startupMs, sample.rssSelf, sample.rssChildren, sample.processes,
                sample.pss);
    times.push_back(sample.startupMs);
    // The RSS figure combines this child's own memory with that of the processes below it.
    rss.push_back(sample.rssSelf + sample.rssChildren);
    pss.push_back(sample.pss);
  }
  std::filesystem::remove_all(dataHome);
  return Summary{median(times), median(rss), median(pss)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--shell") return runShellChild();
  if (argc > 1 && std::string_view(argv[1]) == "--bare") return runBareChild();
  // A numeric argument sets the run count, raised to at least 5: "3" or a non-number (atoi gives
  // 0) both become 5; without one, 7.
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;

  const auto bare = measure("bare WebKitGTK", "--bare", runs);
  const auto shell = measure("launcher shell", "--shell", runs);
  if (!bare || !shell) return 1;
  std::printf("\nmedian of %d runs    first answered call   RSS (all processes)   PSS (all processes)\n", runs);
  std::printf("bare WebKitGTK     %8.0f ms           %8ld kB           %8ld kB\n", bare->startupMs, bare->rss, bare->pss);
  std::printf("launcher shell     %8.0f ms           %8ld kB           %8ld kB\n", shell->startupMs, shell->rss, shell->pss);
  // Ratios above 1 mean the shell takes more time or memory than the bare window.
  std::printf("shell / bare       %8.2f              %8.2f              %8.2f\n", shell->startupMs / bare->startupMs,
              double(shell->rss) / double(bare->rss), double(shell->pss) / double(bare->pss));
  return 0;
}
