#pragma once
#include <cstdint>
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
// and crashes never see a half-written file; file and folder are flushed to the disk before it
// returns, so what it wrote survives a power cut. `mode` applies to the new file.
Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// Removes what writeFileAtomic leaves in `folder` when killed before its rename: files named
// ".<name>-<16 hex digits>.tmp". Errors are ignored.
void removeAtomicWriteLeftovers(const std::filesystem::path& folder);

// Bytes an unprivileged process may still write on the file system holding `path`. A path that
// does not exist yet is measured at its nearest existing parent, where it would be created.
Result<uint64_t> freeSpace(const std::filesystem::path& path);
// Flushes everything written to the file system holding `path` (syncfs) to the disk.
Result<> flushFileSystem(const std::filesystem::path& path);

// Creates the file with `bytes` and `mode`, failing when something of that name exists already; a
// failed write leaves no file behind.
Result<> writeNewFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// "<operation> <path>: <strerror(errno)>" for the errno of the failed call.
Error systemError(std::string_view operation, const std::filesystem::path& path);
