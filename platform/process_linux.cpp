/*
 * Lists live processes from /proc and reports them the way the Windows tasklist and taskkill tools
 * do. It also starts child processes with posix_spawn and waits for them. listProcesses reads each
 * numeric /proc entry through readStat and imageNameOf into a ProcessEntry. runTasklist turns
 * those entries into quoted CSV rows, while runTaskkill builds a parent-to-children map from the
 * same entries and kills each matching process together with all its descendants. Processes that
 * vanish or are zombies during the directory walk are dropped; they do not fail the listing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

extern char** environ;

namespace {

// One /proc row: the parent pid from stat, the resident size from statm and the name chosen by
// imageNameOf.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string imageName;
  long residentKb = 0;
};

// The image name Windows would show: the last element of argv[0] (Wine puts Windows paths there,
// so "\" separates too), else the kernel's short name.
std::string imageNameOf(const std::string& procDir) {
  if (auto cmdline = readWholeFile(procDir + "/cmdline"); cmdline && !cmdline->empty()) {
    // cmdline holds the arguments separated by NUL bytes, so everything before the first NUL is
    // argv[0]. With no NUL, find returns npos and the whole text is kept.
    const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (std::string name = lastPathElement(argv0); !name.empty()) return name;
  }
  // Reached when cmdline is empty or missing, or when the last path element of argv[0] comes out
  // empty.
  if (auto comm = readWholeFile(procDir + "/comm"); comm) {
    std::string name = *comm;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  return "";
}

bool readStat(const std::string& procDir, ProcessEntry& entry) {
  auto stat = readWholeFile(procDir + "/stat");
  if (!stat) return false;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  int parent = 0;
  // Reads the state letter and the parent pid after the closing parenthesis. Any other shape makes
  // the caller skip the process.
  if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) != 2) return false;
  if (state == 'Z') return false;  // already ended, only waiting to be reaped
  entry.parent = parent;
  if (auto statm = readWholeFile(procDir + "/statm"); statm) {
    long pages = 0, resident = 0;
    // The second field of statm counts resident pages. With 4096-byte pages, 1000 pages give 1000
    // * 4 = 4000 KB.
    if (std::sscanf(statm->c_str(), "%ld %ld", &pages, &resident) == 2) entry.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
  }
  return true;
}

Result<std::vector<ProcessEntry>> listProcesses() {
  DIR* proc = opendir("/proc");
  if (!proc) return std::unexpected(systemError("opendir", "/proc"));
  std::vector<ProcessEntry> entries;
  while (dirent* d = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    // Only all-digit names are processes; entries such as "self" fail the end check.
    if (*end != '\0' || pid <= 0) continue;
    const std::string dir = std::string("/proc/") + d->d_name;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(pid);
    if (!readStat(dir, entry)) continue;  // gone meanwhile
    entry.imageName = imageNameOf(dir);
    entries.push_back(std::move(entry));
  }
  closedir(proc);
  return entries;
}

// Quotes a field and doubles each inner quote, so a"b becomes "a""b".
std::string csvField(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// "12,345 K", the way Windows groups digits in its memory column.
std::string memoryText(long kb) {
  std::string digits = std::to_string(kb);
  // Inserts a comma every three digits, counting from the right. For 1234567, i is 4 and then 1,
  // giving 1234,567 and then 1,234,567. Three digits or fewer get no comma.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
  return digits + " K";
}

}  // namespace

Result<ProcessHandle> startProcess(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workingDirectory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The game gets no standard streams from the launcher.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The directory change happens in the child before exec, so the launcher's own working directory
  // is untouched.
  posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the game outlives the launcher and its terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  // argv borrows the strings' buffers, which stay valid until posix_spawn returns. program also
  // serves as argv[0].
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so program must be a path to the executable.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  // Both objects are released before the result is checked, so the failure path leaks neither.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number rather than setting errno, hence strerror(rc).
  if (rc != 0) return fail("fork/exec {}: {}", program, std::strerror(rc));
  return ProcessHandle{pid};
}

int waitProcess(const ProcessHandle& process) {
  int status = 0;
  // Retries when a signal interrupts the wait. Any other failure, such as a pid that is not a
  // child of this process, gives -1.
  while (waitpid(process.pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A process killed by SIGKILL (9) yields 128 + 9 = 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<std::string> runTasklist() {
  auto processes = listProcesses();
  if (!processes) return std::unexpected(processes.error());
  std::string csv;
  for (const auto& p : *processes) {
    // Each row holds the name, the pid, a fixed session name and number, and the memory text, and
    // ends in CRLF.
    csv += csvField(p.imageName) + "," + csvField(std::to_string(p.pid)) + "," + csvField("Console") + "," +
           csvField("1") + "," + csvField(memoryText(p.residentKb)) + "\r\n";
  }
  return csv;
}

Result<int> runTaskkill(const std::string& imageName) {
  auto processes = listProcesses();
  if (!processes) return std::unexpected(processes.error());
  // Names are compared case-insensitively.
  const std::string wanted = toLowerUnicode(imageName);
  std::multimap<pid_t, pid_t> children;
  for (const auto& p : *processes) children.emplace(p.parent, p.pid);

  std::set<pid_t> doomed;
  std::vector<pid_t> pending;
  for (const auto& p : *processes) {
    // The launcher never matches itself.
    if (p.pid != getpid() && toLowerUnicode(p.imageName) == wanted) pending.push_back(p.pid);
  }
  // 128 reports that no process had the name.
  if (pending.empty()) return 128;
  // The whole tree below each match goes too.
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    // A pid already in doomed is skipped, so a pid reached twice is expanded only once. The
    // launcher is skipped even when it is a descendant of a match.
    if (pid == getpid() || !doomed.insert(pid).second) continue;
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  bool denied = false;
  for (pid_t pid : doomed) {
    // Only EPERM counts as a failure; a process that exited in the meantime (ESRCH) is ignored.
    // The result is 1 if any kill was denied, else 0.
    if (kill(pid, SIGKILL) != 0 && errno == EPERM) denied = true;
  }
  return denied ? 1 : 0;
}
