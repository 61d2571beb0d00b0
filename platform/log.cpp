#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessageBytes = 8 << 10;
// Lines waiting for a slow disk beyond this are dropped (and counted), so the log never holds memory
// the launcher needs.
constexpr size_t kMaxPendingBytes = 1 << 20;
// The writer wakes at once for an error or this much waiting, otherwise at this interval.
constexpr size_t kEagerWriteBytes = 64 << 10;
constexpr auto kWriteInterval = std::chrono::milliseconds(500);

struct LogState {
  // Taken by every thread that logs: held only to append to `pending`.
  std::mutex mu;
  std::condition_variable wake;
  std::string pending;
  size_t droppedLines = 0;
  bool urgent = false;
  std::atomic<bool> accepting{false};

  // Taken by whoever writes to the file (the writer thread, a flush, opening and closing).
  std::mutex fileMu;
  int fd = -1;
  fs::path folder;
  std::uint64_t size = 0;

  std::once_flag writerStarted;
};

// Never destroyed: the writer thread runs on while the process ends without destructors.
LogState& state() {
  static LogState* const log = new LogState;
  return *log;
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string formatLine(LogLevel level, std::string_view subsystem, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  char offset[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);

  std::string line = fmt::format("{}.{:03} {} {} {}: ", stamp, millis, offset, levelName(level), subsystem);
  // Cut at the start of a character, so a long Chinese message stays valid UTF-8.
  size_t length = std::min(message.size(), kMaxMessageBytes);
  if (length < message.size()) {
    while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80) --length;
  }
  const std::string_view shown = message.substr(0, length);
  for (const char c : shown) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  line += '\n';
  return line;
}

// Said once for each log: after that the launcher runs on quietly without it.
void reportUnusable(const fs::path& folder, const Error& cause) {
  std::fprintf(stderr, "无法写入日志 %s，启动器将不记录日志继续运行: %s\n", (folder / kLogFileName).c_str(),
               cause.message.c_str());
  std::fflush(stderr);
}

// The log file itself, never a link to elsewhere, a device or another user's file.
Result<int> openOwnLogFile(const fs::path& path, std::uint64_t& size) {
  // Non-blocking, so a FIFO planted at the path cannot hang the launcher before it is refused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return fail("{} 是符号链接，不会跟随写入", path.string());
    return std::unexpected(systemError("open", path));
  }
  struct stat info {};
  Result<int> opened = fd;
  if (::fstat(fd, &info) != 0) {
    opened = std::unexpected(systemError("fstat", path));
  } else if (!S_ISREG(info.st_mode)) {
    opened = fail("{} 不是普通文件", path.string());
  } else if (info.st_uid != ::geteuid()) {
    opened = fail("{} 属于其他用户", path.string());
  } else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    opened = std::unexpected(systemError("chmod", path));
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    opened = std::unexpected(systemError("fcntl", path));
  }
  if (!opened) {
    ::close(fd);
    return opened;
  }
  size = static_cast<std::uint64_t>(info.st_size);
  return fd;
}

// With fileMu held: gives the log up after saying why.
void abandonLog(LogState& log, const Error& cause) {
  reportUnusable(log.folder, cause);
  ::close(log.fd);
  log.fd = -1;
  log.accepting = false;
}

// With fileMu held.
bool rotate(LogState& log) {
  const fs::path current = log.folder / kLogFileName;
  ::close(log.fd);
  log.fd = -1;
  if (::rename(current.c_str(), (log.folder / kRotatedLogFileName).c_str()) != 0) {
    reportUnusable(log.folder, systemError("rename", current));
    log.accepting = false;
    return false;
  }
  auto reopened = openOwnLogFile(current, log.size);
  if (!reopened) {
    reportUnusable(log.folder, reopened.error());
    log.accepting = false;
    return false;
  }
  log.fd = *reopened;
  return true;
}

// The longest run of whole lines at the start of `text` that fits in `room` bytes.
size_t wholeLinesWithin(std::string_view text, std::uint64_t room) {
  if (text.size() <= room) return text.size();
  if (room == 0) return 0;
  const size_t end = text.rfind('\n', static_cast<size_t>(room) - 1);
  return end == std::string_view::npos ? 0 : end + 1;
}

// With fileMu held: appends whole lines, rotating before a line that would take the file past the
// limit.
void appendLines(LogState& log, std::string_view text) {
  while (!text.empty() && log.fd >= 0) {
    const std::uint64_t room = log.size < kLogRotateBytes ? kLogRotateBytes - log.size : 0;
    size_t take = wholeLinesWithin(text, room);
    if (take == 0) {
      if (log.size > 0) {
        if (!rotate(log)) return;
        continue;
      }
      take = text.find('\n') + 1;
    }
    const std::string_view chunk = text.substr(0, take);
    for (size_t done = 0; done < chunk.size();) {
      const ssize_t written = ::write(log.fd, chunk.data() + done, chunk.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        abandonLog(log, systemError("write", log.folder / kLogFileName));
        return;
      }
      done += static_cast<size_t>(written);
    }
    log.size += take;
    text.remove_prefix(take);
  }
}

// Writes what is waiting. Holding fileMu from taking the lines to writing them keeps them in order
// whoever writes.
void drain(LogState& log) {
  std::lock_guard fileLock(log.fileMu);
  std::string batch;
  size_t dropped = 0;
  {
    std::lock_guard lock(log.mu);
    batch.swap(log.pending);
    dropped = std::exchange(log.droppedLines, 0);
  }
  if (dropped > 0) {
    batch += formatLine(LogLevel::Warning, "log", fmt::format("{} lines dropped: the disk did not keep up", dropped));
  }
  if (log.fd >= 0) appendLines(log, batch);
}

void writerLoop() {
  LogState& log = state();
  while (true) {
    {
      std::unique_lock lock(log.mu);
      log.wake.wait_for(lock, kWriteInterval, [&] { return log.urgent; });
      log.urgent = false;
    }
    drain(log);
  }
}

// With fileMu held.
void closeFile(LogState& log) {
  log.accepting = false;
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
  std::lock_guard lock(log.mu);
  log.pending.clear();
  log.droppedLines = 0;
}

}  // namespace

void writeLog(LogLevel level, std::string_view subsystem, std::string_view message) {
  LogState& log = state();
  if (!log.accepting) return;
  std::string line = formatLine(level, subsystem, message);
  bool wakeWriter = false;
  {
    std::lock_guard lock(log.mu);
    if (log.pending.size() + line.size() > kMaxPendingBytes) {
      ++log.droppedLines;
      return;
    }
    log.pending += line;
    wakeWriter = level == LogLevel::Error || log.pending.size() >= kEagerWriteBytes;
    log.urgent = log.urgent || wakeWriter;
  }
  if (wakeWriter) log.wake.notify_one();
}

Result<> openLog(const fs::path& folder) {
  LogState& log = state();
  flushLog();
  std::lock_guard fileLock(log.fileMu);
  closeFile(log);
  log.folder = folder;

  std::error_code ec;
  fs::create_directories(folder, ec);
  Result<int> opened = ec ? fail("create_directories {}: {}", folder.string(), ec.message())
                          : openOwnLogFile(folder / kLogFileName, log.size);
  if (!opened) {
    reportUnusable(folder, opened.error());
    return std::unexpected(opened.error());
  }
  log.fd = *opened;
  log.accepting = true;
  std::call_once(log.writerStarted, [] { std::thread(writerLoop).detach(); });
  return {};
}

void flushLog() { drain(state()); }

void closeLog() {
  LogState& log = state();
  drain(log);
  std::lock_guard fileLock(log.fileMu);
  closeFile(log);
}
