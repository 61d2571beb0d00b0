/*
 * Groups the file helpers: error texts built from errno, the executable's location, whole-file
 * reads, atomic replacement and the cleanup of its leftovers, free space, file-system flushes, and
 * exclusive creation. writeFileAtomic writes into a temporary file in the target's folder (unnamed
 * when the file system allows it), syncs it, gives it its temporary name, renames it over the
 * target and then syncs the folder. removeAtomicWriteLeftovers recognises only the names that
 * writeFileAtomic generates.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/rand.h>

#include "platform/file_stream.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// Eight random bytes written as two hex digits each; the static_assert in writeFileAtomic keeps
// the two in step.
constexpr size_t kTempSuffixDigits = 16;

// ".<name>-<16 hex digits>.tmp", the temporary names writeFileAtomic gives.
bool isAtomicWriteTemporaryName(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  // A dot, at least one character of name, a dash, the digits and ".tmp": 1+1+1+16+4 = 23, as in
  // ".a-0123456789abcdef.tmp".
  constexpr size_t kMinimum = 1 + 1 + 1 + kTempSuffixDigits + kEnd.size();
  if (name.size() < kMinimum || name.front() != '.' || !name.ends_with(kEnd)) return false;
  // The 16 characters right before ".tmp"; the character before them must be the dash, while the
  // name itself may contain dashes.
  const std::string_view digits = name.substr(name.size() - kEnd.size() - kTempSuffixDigits, kTempSuffixDigits);
  if (name[name.size() - kEnd.size() - kTempSuffixDigits - 1] != '-') return false;
  return isLowerHex(digits);
}

// Makes a rename or creation in `folder` durable.
Result<> flushFolder(const fs::path& folder, const fs::path& path) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", folder));
  // EINVAL: a file system that cannot flush folders, where there is nothing more to do.
  const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
  // The error is built before close, because close can change errno and systemError reads it.
  const Error failure = flushed ? Error{} : systemError("fsync", path);
  ::close(fd);
  if (!flushed) return std::unexpected(failure);
  return {};
}

}  // namespace

Error systemError(std::string_view operation, const fs::path& path) {
  // Gives texts such as "open /x: No such file or directory"; it must be called before errno
  // changes.
  return Error{fmt::format("{} {}: {}", operation, path.string(), std::strerror(errno))};
}

std::optional<std::string> executablePath() {
  std::error_code ec;
  // Linux exposes the running executable as the link /proc/self/exe; an unreadable or empty link
  // gives nullopt.
  const fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

std::string exeDir() {
  const auto path = executablePath();
  // Without a known executable, the current folder stands in.
  if (!path) return ".";
  return fs::path(*path).parent_path().string();
}

std::expected<std::string, ReadError> readWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file at open sets the missing flag; every read error counts as a real
    // failure.
    const bool missing = errno == ENOENT;
    return std::unexpected(ReadError{missing, systemError("open", path)});
  }
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close so that the text still carries the read's errno.
      ReadError failure{false, systemError("read", path)};
      ::close(fd);
      return std::unexpected(failure);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<> writeFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  unsigned char random[8];
  RAND_bytes(random, sizeof random);
  static_assert(sizeof random * 2 == kTempSuffixDigits);
  const std::string suffix = lowerHex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  // For "cfg/a.json" the temporary file is "cfg/.a.json-<16 hex>.tmp", in the same folder so that
  // the final rename stays within one file system.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + "-" + suffix + ".tmp");
  // A bare file name has an empty parent, so "." is used to open the folder for O_TMPFILE and for
  // the final fsync.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();

  // Errors name the file being written: the temporary name means nothing to whoever reads them.
  // The content goes into an unnamed file that gets its temporary name only once it is complete, so
  // a process killed while writing leaves nothing behind. File systems without unnamed files get a
  // named temporary file from the start.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  const bool unnamed = fd >= 0;
  // O_EXCL makes the call fail instead of reusing a file that already has that name.
  if (!unnamed) fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open", path));
  bool named = !unnamed;
  // Closes the descriptor if it is still open and removes the temporary file only once it has a
  // name; an unnamed one disappears with its descriptor.
  const auto abandon = [&](Error error) {
    if (fd >= 0) ::close(fd);
    if (named) ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  ::fchmod(fd, mode);  // the umask must not loosen or tighten what the format asks for
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(systemError("write", path));
    }
    done += static_cast<size_t>(n);
  }
  // The content reaches the disk before any name points to it, so a crash never leaves a complete
  // name over incomplete bytes.
  if (::fsync(fd) != 0) return abandon(systemError("close", path));
  if (unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // Linking the /proc path with AT_SYMLINK_FOLLOW gives the unnamed file a name; from here on a
    // failure must unlink it, so named is set.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return abandon(systemError("link", path));
    named = true;
  }
  // fd is cleared before close so that abandon does not close it again.
  const int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return abandon(systemError("close", path));
  // rename replaces the target in one step, so readers see either the old content or the new.
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(systemError("rename", path));
  // Without syncing the folder, the rename itself could be lost on a crash.
  return flushFolder(folder, path);
}

void removeAtomicWriteLeftovers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only regular files with the generated name pattern are removed; an error while iterating or
    // checking sets ec and ends the walk quietly.
    if (!isAtomicWriteTemporaryName(name) || !it->is_regular_file(ec)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

Result<uint64_t> freeSpace(const fs::path& path) {
  std::error_code ec;
  fs::path existing = fs::absolute(path, ec);
  if (ec) return fail("{}: {}", path.string(), ec.message());
  struct statvfs info{};
  while (::statvfs(existing.c_str(), &info) != 0) {
    if (errno != ENOENT || existing == existing.root_path()) return std::unexpected(systemError("statvfs", existing));
    existing = existing.parent_path();
  }
  // For example, 1000 available blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

Result<> flushFileSystem(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path));
  // syncfs flushes the whole file system that holds path, not just that file.
  const bool flushed = ::syncfs(fd) == 0;
  const Error failure = flushed ? Error{} : systemError("syncfs", path);
  ::close(fd);
  if (!flushed) return std::unexpected(failure);
  return {};
}

Result<> writeNewFile(const fs::path& path, std::string_view bytes, unsigned mode) {
  // O_EXCL makes this fail when the file exists, so an existing file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open", path));
  OutputFile file(fd, path);
  (void)file.setMode(mode);  // the umask must not loosen or tighten it
  Result<> written = file.write(bytes.data(), bytes.size()).status;
  // A close error is reported only when the write succeeded, so the first error is the one kept.
  if (const Result<> closed = file.close(); written && !closed) written = closed;
  // The file was created by this call, so a failed write removes it rather than leaving a partial
  // file.
  if (!written) ::unlink(path.c_str());
  return written;
}
