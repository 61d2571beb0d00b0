#include "app/updates/zip_extract.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/updates/windows_path.h"
#include "app/updates/zip_archive.h"
#include "platform/confined_dir.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Entries are copied in pieces of this size, never held whole.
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
class ExtractionReporter {
 public:
  ExtractionReporter(const ExtractionProgress& progress, uint64_t total, uint64_t entryCount)
      : progress_(progress), total_(total), entryCount_(entryCount) {}

  void written(uint64_t count) {
    written_ += count;
    report(false);
  }
  void entryDone() {
    ++entriesDone_;
    report(true);
  }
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
  // Made directly, so it comes even right after a report of 100.
  void finish() {
    if (progress_) progress_(100);
  }

 private:
  const ExtractionProgress& progress_;
  const uint64_t total_;
  const uint64_t entryCount_;
  uint64_t written_ = 0;
  uint64_t entriesDone_ = 0;
  double lastPercent_ = -1;
  std::optional<Clock::time_point> lastReport_;
};

Error placeFailure(const ConfinedDir::Failure& failure, const std::string& name) {
  if (failure.escapes) return Error{fmt::format("ZIP 包含越界路径: {}", name)};
  return failure.error;
}

Result<> extractFile(zip_t* archive, zip_uint64_t index, ConfinedDir& destination, const std::string& name,
                     const ArchiveEntryPath& path, unsigned permissions, ExtractionReporter& reporter,
                     std::vector<char>& buffer) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, index, 0), zip_fclose);
  if (!entry) return fail(zip_strerror(archive));
  // The entry's permission bits, but never writable by group or others on a shared machine.
  const unsigned mode = (permissions != 0 ? permissions : 0644) & ~0022u;
  auto file = destination.overwriteFile(path.elements, mode);
  if (!file) return std::unexpected(placeFailure(file.error(), name));

  extractionProgressWriter counted{*file, [&](uint64_t count) { reporter.written(count); }};
  Result<> copied;
  while (true) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) {  // also a CRC-32 or size mismatch, found at the end of the data
      copied = fail(zip_file_strerror(entry.get()));
      break;
    }
    if (n == 0) break;
    const WriteOutcome outcome = counted.Write(buffer.data(), static_cast<size_t>(n));
    if (!outcome.status) {
      copied = outcome.status;
      break;
    }
  }
  const Result<> fileClosed = file->close();
  const int entryClosed = zip_fclose(entry.release());
  if (!copied) return copied;
  if (!fileClosed) return fileClosed;
  if (entryClosed != 0) return fail(zipErrorText(entryClosed));
  return {};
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
  auto opened = openZipArchive(archivePath);
  if (!opened) return std::unexpected(opened.error());
  const ZipArchive archive = std::move(*opened);

  const auto entryCount = static_cast<zip_uint64_t>(zip_get_num_entries(archive.get(), 0));
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < entryCount; ++i) {
    zip_stat_t stat;
    const char* raw = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    if (!raw || zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &stat) != 0) return fail(zip_strerror(archive.get()));
    if (!entryType(archive.get(), i, raw).directory) total += stat.size;
  }
  ExtractionReporter reporter(progress, total, entryCount);
  reporter.report(true);

  std::error_code ec;
  const fs::path absolute = fs::absolute(destination, ec);
  if (ec) return fail("{}: {}", destination.string(), ec.message());
  ConfinedDir target(absolute.lexically_normal());

  std::vector<char> buffer(kCopyPieceSize);
  for (zip_uint64_t i = 0; i < entryCount; ++i) {
    const auto stored = storedName(archive.get(), i);
    if (!stored) return fail(zip_strerror(archive.get()));
    const std::string name = decodeZipFileName(stored->bytes, stored->nonUtf8);
    const ArchiveEntryPath path = archiveEntryPath(name);
    if (path.kind == ArchiveEntryPath::Kind::Skip) {
      reporter.entryDone();
      continue;
    }
    if (path.kind == ArchiveEntryPath::Kind::Illegal) return fail("ZIP 包含非法路径: {}", name);
    const EntryType type = entryType(archive.get(), i, stored->bytes);
    if (type.symlink) return fail("ZIP 包含不支持的符号链接: {}", name);
    if (type.directory) {
      if (auto made = target.createDirectories(path.elements); !made) {
        return std::unexpected(placeFailure(made.error(), name));
      }
    } else if (auto extracted = extractFile(archive.get(), i, target, name, path, type.permissions, reporter, buffer);
               !extracted) {
      return extracted;
    }
    reporter.entryDone();
  }
  reporter.finish();
  return {};
}

Result<> extractZipOverwrite(const fs::path& archive, const fs::path& destination) {
  return extractZipOverwriteProgress(archive, destination, nullptr);
}
