#pragma once
#include <string_view>
#include <utility>

#include <fmt/format.h>

// The launcher's support log: one line per event, for a player to send to the operator's support
// desk. Never write passwords, login tokens, cookies, the page server's secret host, private keys or
// the query strings of proxied URLs into it.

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
