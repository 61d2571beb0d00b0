/*
 * Implements ConfinedDir by opening the root folder once, as an O_PATH descriptor, and resolving
 * every relative path against it with openat2 under RESOLVE_BENEATH, so that neither ".." nor a
 * link can lead outside. createDirectories walks the elements one prefix at a time and creates
 * each missing level with mkdirat inside the parent it opened the step before. overwriteFile uses
 * createDirectories for the parents, makes an existing file writable through its descriptor, then
 * opens it truncated. Each failure records whether the kernel refused the path for leaving the
 * root (EXDEV).
 */
#include "platform/confined_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/files.h"

namespace fs = std::filesystem;

// No separator is added before the first element, so {"a", "b"} gives "a/b" and an empty span
// gives "".
std::string joinElements(std::span<const std::string> elements) {
  std::string joined;
  for (const auto& element : elements) {
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined;
}

namespace {

// The failure of the last call, from errno: RESOLVE_BENEATH answers EXDEV for a path that leaves.
ConfinedDir::Failure lastFailure(std::string_view operation, const fs::path& path) {
  // Reads errno, so it must be called right after the failing call, before anything else can
  // change errno.
  if (errno == EXDEV) {
    return {true, Error{fmt::format("{} {}: a symbolic link leads outside the destination", operation, path.string())}};
  }
  return {false, systemError(operation, path)};
}

// Owns one descriptor and closes it on destruction; it cannot be copied, so each descriptor is
// closed exactly once.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ConfinedDir::ConfinedDir(fs::path root) : root_(std::move(root)) {}

ConfinedDir::~ConfinedDir() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

fs::path ConfinedDir::hostPath(std::span<const std::string> elements) const {
  fs::path path = root_;
  for (const auto& element : elements) path /= element;
  return path;
}

// The descriptor is cached after the first success; a failed open leaves rootFd_ negative, so the
// next call tries again.
ConfinedDir::Outcome<int> ConfinedDir::rootFd() {
  if (rootFd_ >= 0) return rootFd_;
  std::error_code ec;
  // Creates the root and all its missing parents, so the root exists before anything beneath it is
  // opened.
  fs::create_directories(root_, ec);
  if (ec) return std::unexpected(Failure{false, Error{fmt::format("mkdir {}: {}", root_.string(), ec.message())}});
  rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0) return std::unexpected(lastFailure("open", root_));
  return rootFd_;
}

// openat2 beneath the root (opened before): links are followed only while they stay inside, and
// /proc magic links never. Returns the descriptor, or -1 with errno set.
int ConfinedDir::openBeneath(std::span<const std::string> elements, int flags, unsigned mode) const {
  // The caller must already have opened the root through rootFd(), because the path is resolved
  // relative to rootFd_.
  const std::string relative = joinElements(elements);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 accepts a mode only together with O_CREAT (or O_TMPFILE), so it is zero otherwise.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, rootFd_, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN is retried along with EINTR because openat2 can report it when a concurrent rename or
    // mount disturbs a confined lookup.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

ConfinedDir::Outcome<> ConfinedDir::createDirectories(std::span<const std::string> elements) {
  auto root = rootFd();
  if (!root) return std::unexpected(root.error());
  int parent = *root;
  std::optional<Descriptor> held;  // the parent below the root, kept open for mkdirat
  // For {"a","b"}: depth 1 opens "a" (and creates it in the root if missing); depth 2 opens "a/b"
  // and creates "b" inside the descriptor of "a".
  for (size_t depth = 1; depth <= elements.size(); ++depth) {
    const auto prefix = elements.first(depth);
    int fd = openBeneath(prefix, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because another process may have created the folder after the open
      // failed; reopening beneath the root checks whatever is there now.
      if (::mkdirat(parent, prefix.back().c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(lastFailure("mkdir", hostPath(prefix)));
      }
      fd = openBeneath(prefix, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return std::unexpected(lastFailure("mkdir", hostPath(prefix)));
    // The previous parent is closed only after the next level is open; the root descriptor is
    // never held here, so it stays open.
    held.reset();
    held.emplace(fd);
    parent = fd;
  }
  return {};
}

ConfinedDir::Outcome<OutputFile> ConfinedDir::overwriteFile(std::span<const std::string> elements, unsigned mode) {
  // An empty path names the root itself, so errno is set to EISDIR and lastFailure reports that
  // reason.
  if (elements.empty()) {  // the directory itself
    errno = EISDIR;
    return std::unexpected(lastFailure("open", root_));
  }
  if (auto made = createDirectories(elements.first(elements.size() - 1)); !made) return std::unexpected(made.error());
  const fs::path target = hostPath(elements);

  const int existing = openBeneath(elements, O_PATH);
  if (existing >= 0) {
    Descriptor held(existing);
    struct stat info{};
    // A read-only file must become writable before it can be replaced; a directory is left as it
    // is (opening it for writing fails below with the reason).
    if (::fstat(held.get(), &info) != 0) return std::unexpected(lastFailure("stat", target));
    if (!S_ISDIR(info.st_mode)) {
      // fchmod does not work on an O_PATH descriptor, so the file is changed through its /proc
      // link, which refers to the file already opened beneath the root without resolving its name
      // again.
      const std::string viaProc = "/proc/self/fd/" + std::to_string(held.get());
      if (::chmod(viaProc.c_str(), 0644) != 0) return std::unexpected(lastFailure("chmod", target));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(lastFailure("open", target));
  }

  // O_TRUNC empties the file; the umask still applies at creation, which is why setMode sets the
  // exact bits afterwards.
  const int fd = openBeneath(elements, O_WRONLY | O_CREAT | O_TRUNC, mode & 07777);
  if (fd < 0) return std::unexpected(lastFailure("open", target));
  OutputFile file(fd, target);
  // If setMode fails, the OutputFile is destroyed on return and its descriptor is closed.
  if (auto set = file.setMode(mode); !set) return std::unexpected(Failure{false, set.error()});
  return file;
}
