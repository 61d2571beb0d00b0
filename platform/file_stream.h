#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/error.h"

// Sequential file reading and writing without buffering of our own: callers bring their buffer.

// What one write did: the bytes written (also when it failed partway) and the outcome.
struct WriteOutcome {
  size_t written = 0;
  Result<> status;
};

// Anything that takes runs of bytes in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes the whole run or stops at the first error.
  virtual WriteOutcome write(const char* data, size_t size) = 0;
};

// A file open for writing; closed (errors ignored) when it goes away unless closed before.
class OutputFile : public ByteSink {
 public:
  // Creates the file, or empties an existing one, with `mode` for a new file.
  static Result<OutputFile> create(const std::filesystem::path& path, unsigned mode = 0644);
  // Takes ownership of an open descriptor; `path` names the file in error texts.
  OutputFile(int fd, std::filesystem::path path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() override;

  WriteOutcome write(const char* data, size_t size) override;
  // Sets the permission bits exactly, whatever the umask.
  Result<> setMode(unsigned mode);
  // Starts writing the file's bytes to the disk without waiting for it, so that a flush of the file
  // system later finds little left to do.
  void startWriteback();
  Result<> close();

 private:
  int fd_;
  std::filesystem::path path_;
};

// A file open for reading from start to end.
class InputFile {
 public:
  static Result<InputFile> open(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  // Up to `size` bytes; 0 at the end of the file.
  Result<size_t> read(char* data, size_t size);
  // Up to `size` bytes from `offset`, leaving the position of read() alone.
  Result<size_t> readAt(char* data, size_t size, uint64_t offset);
  Result<uint64_t> size();

 private:
  InputFile(int fd, std::filesystem::path path);
  int fd_;
  std::filesystem::path path_;
};
