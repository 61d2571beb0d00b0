#include "app/updates/zip_extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/updates/download.h"
#include "app/updates/windows_path.h"
#include "app/updates/zip_archive.h"
#include "app/updates/zip_entry_reader.h"
#include "platform/confined_dir.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Entries too large to be read whole are copied in pieces of this size.
constexpr size_t kCopyPieceSize = 32 * 1024;
constexpr double kUnforcedStep = 0.1;
constexpr auto kUnforcedInterval = std::chrono::milliseconds(250);

// Unix file types and MS-DOS attributes as the ZIP format stores them.
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixDirectory = 0040000;
constexpr unsigned kUnixSymlink = 0120000;
constexpr unsigned kDosReadOnly = 0x01;
constexpr unsigned kDosDirectory = 0x10;

struct EntryType {
  bool directory = false;
  bool symlink = false;
  unsigned permissions = 0;  // the lowest 9 bits of the mode; 0 when the host gives none
};

EntryType entryType(zip_t* archive, zip_uint64_t index, std::string_view storedName) {
  EntryType type;
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) == 0) {
    switch (host) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        const unsigned mode = attributes >> 16;
        type.directory = (mode & kUnixTypeMask) == kUnixDirectory;
        type.symlink = (mode & kUnixTypeMask) == kUnixSymlink;
        type.permissions = mode & 0777;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        type.directory = (attributes & kDosDirectory) != 0;
        if (!type.directory) type.permissions = (attributes & kDosReadOnly) ? 0444 : 0666;
        break;
      default:
        break;
    }
  }
  if (storedName.ends_with('/')) type.directory = true;
  return type;
}

// The entry's name as stored, and whether the reader takes it for something other than UTF-8:
// without the UTF-8 flag libzip's strict reading converts a non-ASCII name from CP437, so it differs.
struct StoredName {
  std::string bytes;
  bool nonUtf8 = false;
};

std::optional<StoredName> storedName(zip_t* archive, zip_uint64_t index) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (!raw) return std::nullopt;
  StoredName name{raw};
  const char* strict = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
  name.nonUtf8 = !isValidUtf8(name.bytes) || !strict || name.bytes != strict;
  return name;
}

// The percentage of one extraction: by bytes written, or by entries when nothing is to be written.
// Workers report into it at the same time; the callback hears one report at a time.
class ExtractionReporter {
 public:
  ExtractionReporter(const ExtractionProgress& progress, uint64_t total, uint64_t entryCount)
      : progress_(progress), total_(total), entryCount_(entryCount) {}

  void written(uint64_t count) {
    const std::lock_guard lock(mutex_);
    written_ += count;
    report(false);
  }
  void entryDone() {
    const std::lock_guard lock(mutex_);
    ++entriesDone_;
    report(true);
  }
  void start() {
    const std::lock_guard lock(mutex_);
    report(true);
  }
  // Made directly, so it comes even right after a report of 100.
  void finish() {
    const std::lock_guard lock(mutex_);
    if (progress_) progress_(100);
  }

 private:
  void report(bool forced) {
    if (!progress_) return;
    double percent = 100;
    if (total_ != 0) {
      percent = static_cast<double>(written_) / static_cast<double>(total_) * 100;
    } else if (entryCount_ >= 1) {
      percent = static_cast<double>(entriesDone_) / static_cast<double>(entryCount_) * 100;
    }
    if (percent > 100) percent = 100;
    const Clock::time_point now = Clock::now();
    if (!forced && percent - lastPercent_ < kUnforcedStep && lastReport_ && now - *lastReport_ < kUnforcedInterval) {
      return;
    }
    progress_(percent);
    lastPercent_ = percent;
    lastReport_ = now;
  }

  const ExtractionProgress& progress_;
  const uint64_t total_;
  const uint64_t entryCount_;
  std::mutex mutex_;
  uint64_t written_ = 0;
  uint64_t entriesDone_ = 0;
  double lastPercent_ = -1;
  std::optional<Clock::time_point> lastReport_;
};

Error placeFailure(const ConfinedDir::Failure& failure, const std::string& name) {
  if (failure.escapes) return Error{fmt::format("ZIP 包含越界路径: {}", name)};
  return failure.error;
}

// One entry to place under the destination, as the scan of the archive found it.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string name;  // decoded, for messages
  std::vector<std::string> elements;
  EntryType type;
  EntryData data;
};

struct ExtractionPlan {
  std::vector<PlannedEntry> entries;  // in archive order, without the skipped ones
  uint64_t entryCount = 0;            // skipped ones included
  uint64_t skipped = 0;
  uint64_t totalBytes = 0;  // of the files to write
};

// Reads every entry's name, type and size, and refuses the archive at its first entry (in archive
// order) with a name, path or type that may not be extracted, before anything is written.
Result<ExtractionPlan> planExtraction(zip_t* archive) {
  ExtractionPlan plan;
  plan.entryCount = static_cast<uint64_t>(zip_get_num_entries(archive, 0));
  plan.entries.reserve(plan.entryCount);
  for (zip_uint64_t i = 0; i < plan.entryCount; ++i) {
    const auto stored = storedName(archive, i);
    zip_stat_t stat;
    if (!stored || zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &stat) != 0) return fail(zip_strerror(archive));
    std::string name = decodeZipFileName(stored->bytes, stored->nonUtf8);
    ArchiveEntryPath path = archiveEntryPath(name);
    if (path.kind == ArchiveEntryPath::Kind::Skip) {
      ++plan.skipped;
      continue;
    }
    if (path.kind == ArchiveEntryPath::Kind::Illegal) return fail("ZIP 包含非法路径: {}", name);
    const EntryType type = entryType(archive, i, stored->bytes);
    if (type.symlink) return fail("ZIP 包含不支持的符号链接: {}", name);
    if (!type.directory) plan.totalBytes += stat.size;
    plan.entries.push_back({i, std::move(name), std::move(path.elements), type, entryData(stat)});
  }
  return plan;
}

// True when two entries lead to the same file, or a file stands where another entry needs a folder:
// then only the archive order decides the outcome, so such an archive is extracted by one worker.
bool entriesOverlap(const std::vector<PlannedEntry>& entries) {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
  for (const PlannedEntry& entry : entries) {
    const size_t folderDepth = entry.type.directory ? entry.elements.size() : entry.elements.size() - 1;
    for (size_t depth = 1; depth <= folderDepth; ++depth) folders.insert(joinElements(std::span(entry.elements).first(depth)));
    if (!entry.type.directory && !files.insert(joinElements(entry.elements)).second) return true;
  }
  return std::ranges::any_of(files, [&](const std::string& file) { return folders.contains(file); });
}

// Refuses at once when the files would not fit: what the archive unpacks to, less what the files
// it replaces take today, against the free space where the destination is.
Result<> checkFreeSpace(const ExtractionPlan& plan, const fs::path& destination) {
  uint64_t replaced = 0;
  std::unordered_set<std::string> seen;
  for (const PlannedEntry& entry : plan.entries) {
    if (entry.type.directory || !seen.insert(joinElements(entry.elements)).second) continue;
    fs::path existing = destination;
    for (const auto& element : entry.elements) existing /= element;
    struct stat info{};
    if (::stat(existing.c_str(), &info) == 0 && S_ISREG(info.st_mode)) replaced += static_cast<uint64_t>(info.st_size);
  }
  if (replaced >= plan.totalBytes) return {};
  const uint64_t needed = plan.totalBytes - replaced;
  const auto free = freeSpace(destination);
  if (!free) {  // the writes then tell for themselves
    logWarning("extract", "free space of {} unknown: {}", destination.string(), free.error().message);
    return {};
  }
  if (needed > *free) {
    return fail("磁盘空间不足：解压需要 {}，{} 所在磁盘只剩 {}", formatBytes(static_cast<double>(needed)),
                destination.string(), formatBytes(static_cast<double>(*free)));
  }
  return {};
}

// The entries of a plan as the workers take them, in archive order, and the first failure in that
// order: an entry before a failed one is still finished, since it may fail itself and then be the
// one to report; an entry after it is given up at once.
class WorkQueue {
 public:
  explicit WorkQueue(size_t count) : count_(count) {}

  // The position of the next entry to place, or nothing when there is none left worth doing.
  std::optional<size_t> take() {
    const size_t position = next_.fetch_add(1);
    if (position >= count_ || !worthContinuing(position)) return std::nullopt;
    return position;
  }
  bool worthContinuing(size_t position) const { return position < firstFailed_.load(); }
  void failed(size_t position, Error error) {
    const std::lock_guard lock(mutex_);
    if (position >= firstFailed_.load()) return;
    error_ = std::move(error);
    firstFailed_.store(position);
  }
  // After every worker has ended.
  std::optional<Error> firstFailure() const { return error_; }

 private:
  const size_t count_;
  std::atomic<size_t> next_ = 0;
  std::atomic<size_t> firstFailed_ = std::numeric_limits<size_t>::max();
  std::mutex mutex_;
  std::optional<Error> error_;
};

// Creates the entry's file and fills it through `fill`, counting what is written.
Result<> writeEntryFile(ConfinedDir& destination, const PlannedEntry& planned, ExtractionReporter& reporter,
                        const std::function<Result<>(extractionProgressWriter&)>& fill) {
  // The entry's permission bits, but never writable by group or others on a shared machine.
  const unsigned mode = (planned.type.permissions != 0 ? planned.type.permissions : 0644) & ~0022u;
  auto file = destination.overwriteFile(planned.elements, mode);
  if (!file) return std::unexpected(placeFailure(file.error(), planned.name));
  extractionProgressWriter counted{*file, [&](uint64_t count) { reporter.written(count); }};
  const Result<> filled = fill(counted);
  // The install flushes every file before its record names the package: start on that while the
  // other entries inflate.
  if (filled) file->startWriteback();
  const Result<> closed = file->close();
  if (!filled) return filled;
  return closed;
}

// Places one file entry; given up, without an error, once an earlier entry has failed. An entry read
// whole is checked before its file is touched, so a damaged one leaves the file it would replace as it was.
Result<> extractFile(zip_t* archive, ConfinedDir& destination, const PlannedEntry& planned, const WorkQueue& queue,
                     size_t position, ExtractionReporter& reporter, WholeEntryReader& wholeReader,
                     std::vector<char>& buffer) {
  if (wholeReader.takes(planned.data)) {
    const auto content = wholeReader.read(archive, planned.index, planned.data);
    if (!content) return std::unexpected(content.error());
    if (!queue.worthContinuing(position)) return {};
    return writeEntryFile(destination, planned, reporter,
                          [&](extractionProgressWriter& file) { return file.Write(content->data(), content->size()).status; });
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, planned.index, 0), zip_fclose);
  if (!entry) return fail(zip_strerror(archive));
  const Result<> copied = writeEntryFile(destination, planned, reporter, [&](extractionProgressWriter& file) -> Result<> {
    while (queue.worthContinuing(position)) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) return fail(zip_file_strerror(entry.get()));  // also a CRC-32 or size mismatch, found at the end
      if (n == 0) break;
      if (auto written = file.Write(buffer.data(), static_cast<size_t>(n)); !written.status) return written.status;
    }
    return {};
  });
  const int entryClosed = zip_fclose(entry.release());
  if (!copied) return copied;
  if (entryClosed != 0) return fail(zipErrorText(entryClosed));
  return {};
}

// One worker: takes entries until none is left worth doing, through its own handle of the archive.
void placeEntries(zip_t* archive, const ExtractionPlan& plan, ConfinedDir& destination, WorkQueue& queue,
                  ExtractionReporter& reporter, size_t wholeEntryMemory) {
  WholeEntryReader wholeReader(wholeEntryMemory);
  std::vector<char> buffer(kCopyPieceSize);
  while (const auto position = queue.take()) {
    const PlannedEntry& entry = plan.entries[*position];
    Result<> placed;
    if (entry.type.directory) {
      if (auto made = destination.createDirectories(entry.elements); !made) {
        placed = std::unexpected(placeFailure(made.error(), entry.name));
      }
    } else {
      placed = extractFile(archive, destination, entry, queue, *position, reporter, wholeReader, buffer);
    }
    if (!placed) {
      queue.failed(*position, std::move(placed.error()));
      return;
    }
    if (!queue.worthContinuing(*position)) return;
    reporter.entryDone();
  }
}

size_t workerCount(const ExtractionPlan& plan) {
  if (entriesOverlap(plan.entries)) return 1;
  const size_t cores = std::max(2u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min(cores, plan.entries.size()));
}

struct Extracted {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  size_t workers = 0;
};

Result<Extracted> extractArchive(const fs::path& archivePath, const fs::path& destination,
                                 const ExtractionProgress& progress) {
  auto opened = openZipArchive(archivePath);
  if (!opened) return std::unexpected(opened.error());
  const ZipArchive archive = std::move(*opened);
  const auto plan = planExtraction(archive.get());
  if (!plan) return std::unexpected(plan.error());

  std::error_code ec;
  const fs::path absolute = fs::absolute(destination, ec).lexically_normal();
  if (ec) return fail("{}: {}", destination.string(), ec.message());
  if (auto space = checkFreeSpace(*plan, absolute); !space) return std::unexpected(space.error());

  ExtractionReporter reporter(progress, plan->totalBytes, plan->entryCount);
  reporter.start();
  for (uint64_t i = 0; i < plan->skipped; ++i) reporter.entryDone();
  const Extracted extracted{plan->entryCount, plan->totalBytes, workerCount(*plan)};
  if (plan->entries.empty()) {
    reporter.finish();
    return extracted;
  }

  ConfinedDir target(absolute);
  // Opened here, once, so that the workers only ever read the directory's state.
  if (auto root = target.createDirectories({}); !root) return std::unexpected(root.error().error);
  WorkQueue queue(plan->entries.size());
  const size_t wholeEntryMemory = kWholeEntryMemory / extracted.workers;
  {
    std::vector<std::jthread> helpers;
    // A helper that cannot start or open its own handle leaves its share to the others.
    try {
      for (size_t i = 1; i < extracted.workers; ++i) {
        helpers.emplace_back([&] {
          auto own = openZipArchive(archivePath);
          if (!own) {
            logWarning("extract", "worker cannot open {}: {}", archivePath.string(), own.error().message);
            return;
          }
          placeEntries(own->get(), *plan, target, queue, reporter, wholeEntryMemory);
        });
      }
    } catch (const std::system_error& error) {
      logWarning("extract", "extracting with {} of {} workers: {}", helpers.size() + 1, extracted.workers, error.what());
    }
    placeEntries(archive.get(), *plan, target, queue, reporter, wholeEntryMemory);
  }
  if (auto failure = queue.firstFailure()) return std::unexpected(std::move(*failure));
  reporter.finish();
  return extracted;
}

}  // namespace

WriteOutcome extractionProgressWriter::Write(const char* data, size_t size) {
  WriteOutcome outcome = writer.write(data, size);
  if (outcome.written > 0 && onWrite) onWrite(outcome.written);
  return outcome;
}

std::string decodeZipFileName(std::string_view stored, bool nonUtf8) {
  if (nonUtf8 && !isValidUtf8(stored)) return decodeGbkReplacing(stored);
  return std::string(stored);
}

Result<> extractZipOverwriteProgress(const fs::path& archivePath, const fs::path& destination,
                                     const ExtractionProgress& progress) {
  const Clock::time_point started = Clock::now();
  const auto extracted = extractArchive(archivePath, destination, progress);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!extracted) {
    logError("extract", "{} into {} failed after {:.2f} s: {}", archivePath.string(), destination.string(), seconds,
             extracted.error().message);
    return std::unexpected(extracted.error());
  }
  logInfo("extract", "{} into {}: {} entries, {} bytes in {:.2f} s by {} workers", archivePath.string(),
          destination.string(), extracted->entries, extracted->bytes, seconds, extracted->workers);
  return {};
}

Result<> extractZipOverwrite(const fs::path& archive, const fs::path& destination) {
  return extractZipOverwriteProgress(archive, destination, nullptr);
}
