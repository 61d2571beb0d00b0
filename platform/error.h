#pragma once
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

// An error for the player: its text is what the page shows.
struct Error {
  std::string message;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// "<message>: <cause>", the way every wrapped cause is written.
inline std::unexpected<Error> wrap(const std::string& message, const Error& cause) {
  return std::unexpected(Error{message + ": " + cause.message});
}
