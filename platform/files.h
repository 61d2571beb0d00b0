#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

// Files and paths. Errors read "<operation> <path>: <system reason>".

// The running executable's full path, or nothing when it cannot be obtained.
std::optional<std::string> executablePath();
// The folder of the running executable, or "." when its path cannot be obtained. Never cached.
std::string exeDir();

struct ReadError {
  bool notFound = false;
  Error error;
};
std::expected<std::string, ReadError> readWholeFile(const std::filesystem::path& path);

// Writes the file whole through a temporary file in the same folder and a rename, so readers
// and crashes never see a half-written file. `mode` applies to the new file.
Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates the file with `bytes` and `mode`, failing when something of that name exists already; a
// failed write leaves no file behind.
Result<> writeNewFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// "<operation> <path>: <strerror(errno)>" for the errno of the failed call.
Error systemError(std::string_view operation, const std::filesystem::path& path);
