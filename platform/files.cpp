#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

namespace fs = std::filesystem;

Error systemError(std::string_view operation, const fs::path& path) {
  return Error{fmt::format("{} {}: {}", operation, path.string(), std::strerror(errno))};
}

std::optional<std::string> executablePath() {
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

std::string exeDir() {
  const auto path = executablePath();
  if (!path) return ".";
  return fs::path(*path).parent_path().string();
}

std::expected<std::string, ReadError> readWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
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
  std::string suffix;
  for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + "-" + suffix + ".tmp");

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open", temp));
  ::fchmod(fd, mode);  // the umask must not loosen or tighten what the format asks for
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = systemError("write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    Error error = systemError("close", temp);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error error = systemError("rename", path);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}
