#pragma once
#include <filesystem>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/file_stream.h"

// The elements of a path joined by "/".
std::string joinElements(std::span<const std::string> elements);

// A directory that relative paths cannot lead out of, not even through symbolic links already on
// disk: links are followed only while they stay inside. Paths are given as their elements, none of
// them empty, "." or "..". The directory itself (and its missing parents) is created on first use.
class ConfinedDir {
 public:
  struct Failure {
    bool escapes = false;  // the path would leave the directory through a link
    Error error;
  };
  template <typename T = void>
  using Outcome = std::expected<T, Failure>;

  explicit ConfinedDir(std::filesystem::path root);
  ~ConfinedDir();
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;

  // Creates the directory `elements` with every missing parent (0755 before the umask).
  Outcome<> createDirectories(std::span<const std::string> elements);
  // Opens `elements` for overwriting: missing parents are created, an existing file is made writable
  // (0644) first, the content is replaced, and the file ends up with exactly `mode`.
  Outcome<OutputFile> overwriteFile(std::span<const std::string> elements, unsigned mode);

 private:
  // The host path of `elements` inside the directory, for messages.
  std::filesystem::path hostPath(std::span<const std::string> elements) const;
  Outcome<int> rootFd();
  int openBeneath(std::span<const std::string> elements, int flags, unsigned mode = 0) const;

  std::filesystem::path root_;
  int rootFd_ = -1;
};
