/*
 * Counts running game processes by matching the system process list against a set of executable
 * names, and enforces the window limit. The name set joins the configured executable, the fixed
 * names, names from the caller, and every partition's Exe from the cached version file. All of
 * these are reduced to imageNameKey form without duplicates. watchGameProcess reports the count to
 * the page once at start and again when the watched process exits.
 */
#include "app/launch/process_accounting.h"

#include <algorithm>
#include <thread>

#include "app/app.h"
#include "app/launch/csv_reader.h"
#include "app/remote/version_file.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// Executables that always count as the game, besides the configured one.
const char* const kAlwaysGameExecutables[] = {"mavo.exe", "tvox.exe"};

void addName(std::vector<std::string>& names, std::string_view candidate) {
  std::string key = imageNameKey(candidate);
  // A name that reduces to an empty key is dropped, so an empty GameExeName or Exe adds nothing.
  if (!key.empty() && std::find(names.begin(), names.end(), key) == names.end()) names.push_back(std::move(key));
}

}  // namespace

std::string imageNameKey(std::string_view name) { return toLowerUnicode(trimSpace(lastPathElement(name))); }

int countTasklistProcesses(std::string_view output, const std::vector<std::string>& names) {
  int count = 0;
  for (std::string_view line : csvLines(output)) {
    const auto fields = parseCsvLine(line);
    if (!fields || fields->empty()) continue;
    if (std::find(names.begin(), names.end(), imageNameKey(fields->front())) != names.end()) ++count;
  }
  return count;
}

std::vector<std::string> App::gameProcessNames(const std::vector<std::string>& extraNames) {
  std::vector<std::string> names;
  addName(names, cfg.GameExeName);
  for (const char* name : kAlwaysGameExecutables) addName(names, name);
  for (const auto& name : extraNames) addName(names, name);
  std::string content;
  {
    std::lock_guard lock(mu);
    // The version text is copied under mu and parsed outside the lock, so parsing never holds up
    // other users of mu.
    content = versionContent;
  }
  for (const auto& partition : parsePartitions(content)) addName(names, partition.Exe);
  return names;
}

int App::countGameProcesses(const std::vector<std::string>& extraNames) {
  const std::vector<std::string> names = gameProcessNames(extraNames);
  auto output = runTasklist();
  // Without a process list nothing can be counted, and nothing is refused for the limit.
  if (!output) return 0;
  return countTasklistProcesses(*output, names);
}

int App::GetRunningGameCount() { return countGameProcesses({}); }

bool App::tryReserveGameSlot(const std::vector<std::string>& extraNames) {
  // gameProcMu makes concurrent launches take turns at counting and deciding. With four processes
  // running, only the first caller gets a slot. The lock does not cover the start itself, which
  // happens after this returns.
  std::lock_guard lock(gameProcMu);
  const int running = countGameProcesses(extraNames);
  if (running < kMaxRunningGames) return true;
  logWarning("launch", "refused: {} game process(es) running, the window limit is {}", running, kMaxRunningGames);
  return false;
}

void App::watchGameProcess(const ProcessHandle& process, const std::string& exeName) {
  const auto reportRunning = [this, exeName] {
    const int running = countGameProcesses({exeName});
    // At the limit the page stops offering the launch; the log says why.
    if (running >= kMaxRunningGames) {
      logInfo("launch", "window limit reached: {} game process(es) running, the limit is {}", running, kMaxRunningGames);
    }
    emitEvent("runningGames", running);
  };
  reportRunning();
  // The thread gets its own copies of the handle and of reportRunning, because it outlives this
  // call.
  std::thread([process, reportRunning] {
    waitProcess(process);
    reportRunning();
  }).detach();
}
