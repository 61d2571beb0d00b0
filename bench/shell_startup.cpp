// Start-up of the desktop shell, measured the way a player feels it: from starting the process to the
// page's first answered call, and the memory the window takes once the page has loaded (the launcher
// process with the WebKit processes it starts). Runs under a display, e.g.
//   xvfb-run -a build/bench_shell_startup [runs]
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/desktop_shell.h"

extern char** environ;

namespace {

constexpr std::string_view kIndexHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title></head>"
    "<body style=\"background:#161b22\"><script type=\"module\" src=\"/assets/main.js\"></script></body></html>";
constexpr std::string_view kMainJs = "App.Ping().then(() => App.Loaded());";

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
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

// This process and every process below it.
std::vector<pid_t> processTree() {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent pid
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> tree = {getpid()};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

int runChild() {
  Bridge bridge;
  ShellContext* context = nullptr;
  bridge.bind<>("Ping", [] { return std::string("pong"); });
  bridge.bind<>("Loaded", [&] {
    const int64_t answered = monotonicNanoseconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the page settle before counting memory
    long selfRss = 0, childRss = 0, pss = 0;
    int processes = 0;
    for (pid_t pid : processTree()) {
      const std::string dir = "/proc/" + std::to_string(pid);
      const long rss = procField(dir + "/status", "VmRSS");
      (pid == getpid() ? selfRss : childRss) += rss;
      pss += procField(dir + "/smaps_rollup", "Pss");
      ++processes;
    }
    std::printf("answered %lld rss_self %ld rss_children %ld pss_total %ld processes %d\n",
                static_cast<long long>(answered), selfRss, childRss, pss, processes);
    std::fflush(stdout);
    context->quit();
  });

  ShellOptions options;
  options.window = WindowOptions{"bench", 1000, 650, 640, 400, true, 22, 27, 34, 255};
  options.pageFiles = {{"index.html", kIndexHtml}, {"assets/main.js", kMainJs}};
  options.fallback = [](const PageRequest&, PageResponse& response) { response.status = 404; };
  options.bridge = &bridge;
  options.onStartup = [&](ShellContext* ctx) { context = ctx; };
  const Result<> run = runDesktopShell(options);
  if (!run) std::fprintf(stderr, "%s\n", run.error().message.c_str());
  std::fflush(nullptr);
  std::_Exit(run ? 0 : 1);
}

struct Sample {
  double startupMs = 0;
  long rssSelf = 0, rssChildren = 0, pss = 0;
  int processes = 0;
};

bool runOnce(const std::string& dataHome, Sample& sample) {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe", mode = "--child";
  char* argv[] = {self.data(), mode.data(), nullptr};
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);

  const int64_t started = monotonicNanoseconds();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char buffer[1024];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);

  long long answered = 0;
  if (std::sscanf(output.c_str(), "answered %lld rss_self %ld rss_children %ld pss_total %ld processes %d", &answered,
                  &sample.rssSelf, &sample.rssChildren, &sample.pss, &sample.processes) != 5) {
    std::fprintf(stderr, "run failed: %s\n", output.c_str());
    return false;
  }
  sample.startupMs = double(answered - started) / 1e6;
  return true;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--child") return runChild();
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;

  char pattern[] = "/tmp/bench-shell-XXXXXX";
  const std::string dataHome = mkdtemp(pattern);
  std::vector<Sample> samples;
  for (int i = 0; i < runs; ++i) {
    Sample sample;
    if (!runOnce(dataHome, sample)) return 1;
    std::printf("run %d: first answered call after %.0f ms; RSS %ld kB launcher + %ld kB WebKit (%d processes), PSS %ld kB\n",
                i + 1, sample.startupMs, sample.rssSelf, sample.rssChildren, sample.processes, sample.pss);
    samples.push_back(sample);
  }
  std::filesystem::remove_all(dataHome);

  std::vector<double> times;
  std::vector<long> rssTotal, pss;
  for (const Sample& s : samples) {
    times.push_back(s.startupMs);
    rssTotal.push_back(s.rssSelf + s.rssChildren);
    pss.push_back(s.pss);
  }
  std::printf("median over %d runs: first answered call %.0f ms (min %.0f, max %.0f); RSS %ld kB in all; PSS %ld kB\n",
              runs, median(times), *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()), median(rssTotal), median(pss));
  return 0;
}
