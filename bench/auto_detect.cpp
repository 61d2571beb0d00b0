// Speed of auto-detection's deep pass against `find <root> -type d` on the same generated tree.
//
//   bench_auto_detect [parent-folder] [folders]
//
// Builds a tree of `folders` folders (default 200000; a complete 10-ary tree, six levels deep, one
// small file in every tenth folder) under a new folder in `parent-folder` (default the system temp
// folder), walks it with the deep pass (depth limit 8, a file that is nowhere) and with find, three
// times each after one warm-up of each, and prints the best rates, their ratio and the peak memory.
// The tree is deleted at the end.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/core/auto_detect.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 3;

// The path of folder `index` (1-based) of a complete 10-ary tree numbered breadth first; 0 is the root.
// Computed from the index alone, so building the tree keeps no list that would swell the process
// and hide the walk's own memory.
fs::path treeFolder(const fs::path& root, long index) {
  if (index == 0) return root;
  return treeFolder(root, (index - 1) / 10) / ("folder_" + std::to_string(index));
}

// Creates `count` folders below `root`, one small file in every tenth.
void buildTree(const fs::path& root, long count) {
  fs::create_directories(root);
  for (long index = 1; index <= count; ++index) {
    const fs::path folder = treeFolder(root, index);
    if (mkdir(folder.c_str(), 0755) != 0) {
      std::perror(folder.c_str());
      std::exit(1);
    }
    if (index % 10 == 0) std::ofstream(folder / "readme.txt") << "x";
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct FindRun {
  double seconds;
  long peakKb;
};

// The process's high-water mark of resident memory (VmHWM), or 0 once it is gone.
long residentPeakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs find over the tree with its output discarded. Its memory is sampled while it runs: the
// rusage of a spawned child also counts this process's size at the moment of the spawn.
FindRun timeFind(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string rootText = root.string();
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(rootText.c_str()), const_cast<char*>("-type"),
                  const_cast<char*>("d"), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  long peak = 0;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    peak = std::max(peak, residentPeakKb(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double elapsed = seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return {elapsed, peak};
}

// The number of folders find reports, to check that both walks see the same tree.
long findCount(const fs::path& root) {
  const std::string command = "find '" + root.string() + "' -type d | wc -l";
  FILE* pipe = popen(command.c_str(), "r");
  long count = 0;
  if (!pipe || std::fscanf(pipe, "%ld", &count) != 1) count = -1;
  if (pipe) pclose(pipe);
  return count;
}

double timeDeepPass(const fs::path& root) {
  const auto start = Clock::now();
  const std::string found = searchExeUnder(root.string(), "lztqol.exe", 8);
  const double elapsed = seconds(Clock::now() - start);
  if (!found.empty()) {
    std::fprintf(stderr, "unexpected find: %s\n", found.c_str());
    std::exit(1);
  }
  return elapsed;
}

long maxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const long folders = argc > 2 ? std::atol(argv[2]) : 200000;
  const fs::path root = parent / ("bench-auto-detect-" + std::to_string(getpid()));

  const auto buildStart = Clock::now();
  buildTree(root, folders);
  const long total = folders + 1;  // with the root
  std::printf("tree: %ld folders under %s, built in %.1f s\n", total, root.c_str(), seconds(Clock::now() - buildStart));
  std::fflush(stdout);
  const long counted = findCount(root);
  if (counted != total) std::printf("warning: find counts %ld folders\n", counted);

  const long rssBefore = maxRssKb();
  timeDeepPass(root);  // warm-up
  timeFind(root);
  double bestOurs = 1e9, bestFind = 1e9;
  long findRss = 0;
  for (int run = 0; run < kRuns; ++run) {
    const double ours = timeDeepPass(root);
    const FindRun theirs = timeFind(root);
    std::printf("run %d: deep pass %.3f s, find %.3f s\n", run + 1, ours, theirs.seconds);
    std::fflush(stdout);
    bestOurs = std::min(bestOurs, ours);
    bestFind = std::min(bestFind, theirs.seconds);
    findRss = std::max(findRss, theirs.peakKb);
  }
  const long rssAfter = maxRssKb();

  std::printf("deep pass: %.0f folders/s\n", total / bestOurs);
  std::printf("find -type d: %.0f folders/s\n", total / bestFind);
  std::printf("ratio (deep pass / find): %.2f (goal >= 0.80)\n", bestFind / bestOurs);
  std::printf("peak memory: this process %.1f MiB (%.1f MiB before the walks), find %.1f MiB\n",
              rssAfter / 1024.0, rssBefore / 1024.0, findRss / 1024.0);
  std::fflush(stdout);

  const auto removeStart = Clock::now();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("tree deleted in %.1f s\n", seconds(Clock::now() - removeStart));
  if (ec) std::printf("warning: could not delete %s: %s\n", root.c_str(), ec.message().c_str());
  return 0;
}
