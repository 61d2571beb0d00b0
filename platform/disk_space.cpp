/*
 * Measures free space with statvfs, climbing from the absolute path to its parents while they are
 * missing.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/files.h"

namespace fs = std::filesystem;

Result<uint64_t> freeDiskSpace(const fs::path& path) {
  std::error_code ec;
  fs::path existing = fs::absolute(path, ec);
  if (ec) return fail("{}: {}", path.string(), ec.message());
  struct statvfs info{};
  while (::statvfs(existing.c_str(), &info) != 0) {
    if (errno != ENOENT || existing == existing.root_path()) return std::unexpected(systemError("statvfs", existing));
    existing = existing.parent_path();
  }
  // The count of blocks available to unprivileged users times the fragment size.
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}
