#pragma once
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

// Executable names no other test or program uses, so counts and ends by name touch only this test's
// processes: "<prefix>-<pid>-<n>.exe".
std::string uniqueExeName(const std::string& prefix);

// True when the child process has ended within `limit`; it is then reaped.
bool endsWithin(const ProcessHandle& process, std::chrono::milliseconds limit);

// Copies of a program running under names of the test's choosing (the process list shows the copy's
// file name). Every process started here is ended and reaped when the object goes.
class NamedProcesses {
 public:
  explicit NamedProcesses(std::filesystem::path folder);
  ~NamedProcesses();
  NamedProcesses(const NamedProcesses&) = delete;
  NamedProcesses& operator=(const NamedProcesses&) = delete;

  // Starts `program` copied to <folder>/<name> (copied once per name) with `args`.
  ProcessHandle start(const std::string& name, const std::vector<std::string>& args = {"300"},
                      const std::filesystem::path& program = "/bin/sleep");
  // Ends one process started here and waits for it.
  void end(const ProcessHandle& process);
  // Stops looking after a process that someone else reaps (a watch that waits for it).
  void release(const ProcessHandle& process);

 private:
  static void waitUntilListedByName(pid_t pid);

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::vector<pid_t> running_;
};
