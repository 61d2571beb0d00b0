#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/error.h"

// The launcher's support log: one line per event, for a player to send to the operator's support
// desk. Never write passwords, login tokens, cookies, the page server's secret host, private keys or
// the query strings of proxied URLs into it.
//
// Every line reads
//   2026-12-15 15:38:34.123 +0800 INFO start: <message>
// that is: local date and time with milliseconds, the offset from UTC (+HHMM or -HHMM), the level
// (INFO, WARN or ERROR), the subsystem and a colon, then the message. Line breaks and other control
// characters in the message become spaces, and a message is cut at 8 KiB, so one event is one line.

enum class LogLevel { Info, Warning, Error };

// Appends one line from any thread; never blocks on disk and never fails. Lines written before the
// log is opened, or when it cannot be written, are dropped.
void writeLog(LogLevel level, std::string_view subsystem, std::string_view message);

template <typename... Args>
void logInfo(std::string_view subsystem, fmt::format_string<Args...> format, Args&&... args) {
  writeLog(LogLevel::Info, subsystem, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void logWarning(std::string_view subsystem, fmt::format_string<Args...> format, Args&&... args) {
  writeLog(LogLevel::Warning, subsystem, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void logError(std::string_view subsystem, fmt::format_string<Args...> format, Args&&... args) {
  writeLog(LogLevel::Error, subsystem, fmt::format(format, std::forward<Args>(args)...));
}

inline constexpr std::string_view kLogFileName = "launcher.log";
// At kLogRotateBytes the log becomes this file, replacing the one before: the two never hold more
// than twice that.
inline constexpr std::string_view kRotatedLogFileName = "launcher.1.log";
inline constexpr std::uint64_t kLogRotateBytes = 1 << 20;

// The player's state folder for this launcher, where the log lives ($XDG_STATE_HOME/cangling-launcher
// here, the local application data folder on Windows).
std::filesystem::path logFolder();

// Opens `folder`/launcher.log for appending (creating both, the file 0600), in place of any log open
// before. A log that cannot be opened (the folder is a file or cannot be written, the log is a link
// or another user's file) is reported once on standard error; the launcher then runs on without one.
Result<> openLog(const std::filesystem::path& folder);

// Writes every line given so far, waiting for the disk: for the end of the process, which runs no
// destructors and leaves the background writer behind.
void flushLog();

// Flushes, then closes the log; later lines are dropped.
void closeLog();
