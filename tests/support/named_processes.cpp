#include "tests/support/named_processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace fs = std::filesystem;

std::string uniqueExeName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".exe";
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
  std::lock_guard lock(mutex_);
  running_.push_back(started->pid);
  return *started;
}

void NamedProcesses::end(const ProcessHandle& process) {
  release(process);
  kill(process.pid, SIGKILL);
  waitProcess(process);
}

void NamedProcesses::release(const ProcessHandle& process) {
  std::lock_guard lock(mutex_);
  std::erase(running_, process.pid);
}
