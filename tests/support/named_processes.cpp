/*
 * Runs copies of a program under file names the test picks, so a process list shows those names.
 * start copies the program into the folder once per name, spawns the copy with that folder as
 * working directory, and records its pid under the mutex. It returns only once /proc lists the
 * process by command line or shows it as a zombie. end and release drop a pid from the record; the
 * destructor kills and reaps whatever is still recorded, and endsWithin polls waitpid without
 * blocking.
 */
#include "tests/support/named_processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

std::string uniqueExeName(const std::string& prefix) {
  // Shared by all calls and atomic, so two threads never get the same number, while the pid keeps
  // separate test processes apart.
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".exe";
}

bool endsWithin(const ProcessHandle& process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, reaping
    // it; the do-while checks once even when the limit is zero.
    if (waitpid(process.pid, nullptr, WNOHANG) == process.pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

NamedProcesses::NamedProcesses(fs::path folder) : folder_(std::move(folder)) {}

NamedProcesses::~NamedProcesses() {
  std::lock_guard lock(mutex_);
  for (pid_t pid : running_) {
    kill(pid, SIGKILL);
    waitProcess(ProcessHandle{pid});
  }
}

ProcessHandle NamedProcesses::start(const std::string& name, const std::vector<std::string>& args, const fs::path& program) {
  const fs::path copy = folder_ / name;
  if (!fs::exists(copy)) {
    fs::create_directories(copy.parent_path());
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all);
  }
  auto started = startProcess(copy.string(), args, folder_.string());
  if (!started) throw std::runtime_error(started.error().message);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the wait below, so if that wait throws, the destructor still kills this
    // process.
    running_.push_back(started->pid);
  }
  waitUntilListedByName(started->pid);
  return *started;
}

// The spawn returns once the new program replaces the old, but for a moment after that the kernel
// shows the process without its command line, so a process list would not name it yet. A program
// that has already ended never shows one.
void NamedProcesses::waitUntilListedByName(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::ifstream cmdline(proc + "/cmdline"); cmdline.get() != std::char_traits<char>::eof()) return;
    std::ifstream statFile(proc + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(statFile), std::istreambuf_iterator<char>()};
    // rfind takes the last parenthesis, since the name inside the brackets may hold one; the state
    // field follows it, and Z marks a zombie.
    if (const size_t close = stat.rfind(')'); close != std::string::npos && stat.substr(close + 1, 3) == " Z ") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("process " + std::to_string(pid) + " shows no command line");
}

void NamedProcesses::end(const ProcessHandle& process) {
  // Dropped from the record first, so the destructor does not signal and wait on this pid a second
  // time.
  release(process);
  kill(process.pid, SIGKILL);
  waitProcess(process);
}

void NamedProcesses::release(const ProcessHandle& process) {
  std::lock_guard lock(mutex_);
  std::erase(running_, process.pid);
}
