/*
 * Implements unbuffered wrappers over raw descriptors: OutputFile and InputFile each own one
 * descriptor, hand it over on move by leaving -1 behind, and close it in the destructor unless it
 * is already closed. Writing loops until every byte is written, while each read returns what a
 * single system call gives; both retry calls interrupted by signals.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace fs = std::filesystem;

Result<OutputFile> OutputFile::create(const fs::path& path, unsigned mode) {
  // The mode takes effect only when the file is created, and the umask still applies to it; an
  // existing file keeps its bits and is emptied.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open", path));
  return OutputFile(fd, path);
}

OutputFile::OutputFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

// The moved-from object is left with -1, so its destructor closes nothing.
OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Short writes are continued from where they stopped. For 10 bytes where the first call writes 6
// and the next fails, the result is written 6 with the error. A size of 0 succeeds without a call.
WriteOutcome OutputFile::write(const char* data, size_t size) {
  WriteOutcome outcome;
  while (outcome.written < size) {
    const ssize_t n = ::write(fd_, data + outcome.written, size - outcome.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome.status = std::unexpected(systemError("write", path_));
      break;
    }
    outcome.written += static_cast<size_t>(n);
  }
  return outcome;
}

Result<> OutputFile::setMode(unsigned mode) {
  if (::fchmod(fd_, mode) != 0) return std::unexpected(systemError("chmod", path_));
  return {};
}

void OutputFile::startWriteback() {
  // Only a hint: a file system that cannot do it flushes later all the same.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<> OutputFile::close() {
  // The descriptor is given up before it is closed, so the destructor never closes it a second
  // time, even when close reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(systemError("close", path_));
  return {};
}

Result<InputFile> InputFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path));
  // Read once from start to end: let the kernel read ahead generously.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return InputFile(fd, path);
}

InputFile::InputFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> InputFile::read(char* data, size_t size) {
  while (true) {
    // A single call, which may return fewer bytes than asked for; 0 means the end of the file.
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(systemError("read", path_));
  }
}

Result<size_t> InputFile::readAt(char* data, size_t size, uint64_t offset) {
  while (true) {
    // pread leaves the file offset alone, so a later read() continues where it was.
    const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(systemError("read", path_));
  }
}

Result<uint64_t> InputFile::size() {
  struct stat info{};
  // The size at the time of the call, from fstat on the open descriptor.
  if (::fstat(fd_, &info) != 0) return std::unexpected(systemError("stat", path_));
  return static_cast<uint64_t>(info.st_size);
}
