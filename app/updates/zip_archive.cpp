/*
 * Opens ZIP archives read-only with libzip, retrying archives that libzip rejects as inconsistent.
 * When zip_open reports ZIP_ER_INCONS, openCorrected parses the central directory itself. It
 * collects the file offsets of the UTF-8 flag's high byte, in both the central and the local
 * header, for each entry whose flag is set although its name or comment is not valid UTF-8.
 * readCorrected then serves libzip's reads from the file and clears that bit as those bytes pass.
 * The CorrectedFile state belongs to the libzip source once the source exists and is freed only by
 * ZIP_SOURCE_FREE.
 */
#include "app/updates/zip_archive.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/file_stream.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// General purpose flag bit 11; shifted into the high flag byte it is 0x08, the bit readCorrected
// clears.
constexpr uint16_t kUtf8NameFlag = 0x0800;
constexpr size_t kEndRecordSize = 22;
// The end record is 22 bytes plus a comment of at most 65535 bytes, so its signature lies within
// the last 65557 bytes.
constexpr size_t kLongestEndRecord = kEndRecordSize + 0xffff;  // with the longest archive comment
constexpr size_t kCentralHeaderSize = 46;

// Assembles `width` bytes starting at `at`, highest address first: bytes 0x34 0x12 with width 2
// give 0x1234. Callers keep at + width within `bytes`.
uint64_t littleEndian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::optional<std::string> readRange(InputFile& file, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  const auto n = file.readAt(bytes.data(), length, offset);
  // A short read counts as failure, so callers never see a partly filled range.
  if (!n || *n != length) return std::nullopt;
  return bytes;
}

struct CentralDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
};

std::optional<CentralDirectory> findCentralDirectory(InputFile& file, uint64_t fileSize) {
  const size_t tailLength = static_cast<size_t>(std::min<uint64_t>(fileSize, kLongestEndRecord));
  const auto tail = readRange(file, fileSize - tailLength, tailLength);
  if (!tail || tail->size() < kEndRecordSize) return std::nullopt;
  // Searching backward from size - 22 finds the last signature whose full 22-byte record fits. For
  // example, a 100-byte tail is searched at positions 78 and below.
  const size_t end = tail->rfind(std::string_view("PK\x05\x06", 4), tail->size() - kEndRecordSize);
  if (end == std::string::npos) return std::nullopt;
  // Offsets 16, 12 and 10 of the end record hold the directory's offset, its size and the total
  // entry count.
  CentralDirectory directory{littleEndian(*tail, end + 16, 4), littleEndian(*tail, end + 12, 4), littleEndian(*tail, end + 10, 2)};
  // A field at its maximum value means the real value is in the ZIP64 end record.
  if (directory.entries != 0xffff && directory.size != 0xffffffff && directory.offset != 0xffffffff) return directory;

  // ZIP64: the locator just before the end record names the ZIP64 end record.
  const uint64_t endOffset = fileSize - tailLength + end;
  // The 20-byte ZIP64 locator must fit before the end record.
  if (endOffset < 20) return std::nullopt;
  const auto locator = readRange(file, endOffset - 20, 20);
  if (!locator || !locator->starts_with(std::string_view("PK\x06\x07", 4))) return std::nullopt;
  // Locator offset 8 gives the ZIP64 end record's position. In that 56-byte record, offsets 48, 40
  // and 32 hold the directory offset, size and entry count.
  const auto record = readRange(file, littleEndian(*locator, 8, 8), 56);
  if (!record || !record->starts_with(std::string_view("PK\x06\x06", 4))) return std::nullopt;
  return CentralDirectory{littleEndian(*record, 48, 8), littleEndian(*record, 40, 8), littleEndian(*record, 32, 8)};
}

// The local header's offset, from the ZIP64 extra field when the header gives 0xffffffff.
uint64_t localHeaderOffset(std::string_view header, std::string_view extra) {
  uint64_t offset = littleEndian(header, 42, 4);
  if (offset != 0xffffffff) return offset;
  // Walks the extra field as id and length pairs. In the ZIP64 field (id 1), an 8-byte value is
  // present for each header size field set to 0xffffffff, in that order. So with both sizes
  // saturated, the offset starts 16 bytes into the field.
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint64_t id = littleEndian(extra, at, 2);
    const size_t length = littleEndian(extra, at + 2, 2);
    if (id == 1) {
      size_t field = at + 4;
      if (littleEndian(header, 24, 4) == 0xffffffff) field += 8;  // uncompressed size
      if (littleEndian(header, 20, 4) == 0xffffffff) field += 8;  // compressed size
      // The offset is taken only when it lies within both the field's declared length and the
      // extra data; otherwise 0xffffffff is returned.
      if (field + 8 <= at + 4 + length && field + 8 <= extra.size()) offset = littleEndian(extra, field, 8);
      break;
    }
    at += 4 + length;
  }
  return offset;
}

// File offsets of the flag bytes (central and local header) that hold a UTF-8 flag that the name or
// comment beside it contradicts.
std::vector<uint64_t> falseUtf8Flags(InputFile& file, uint64_t fileSize) {
  std::vector<uint64_t> flagBytes;
  const auto directory = findCentralDirectory(file, fileSize);
  // An empty result makes openCorrected give up, so a directory larger than the file ends the scan
  // here.
  if (!directory || directory->size > fileSize) return flagBytes;
  const auto central = readRange(file, directory->offset, static_cast<size_t>(directory->size));
  if (!central) return flagBytes;
  size_t at = 0;
  // The loop ends at the declared entry count or when the next fixed header would not fit. A bad
  // signature or an overlong entry stops it too, keeping the flags found so far.
  for (uint64_t i = 0; i < directory->entries && at + kCentralHeaderSize <= central->size(); ++i) {
    const std::string_view header = std::string_view(*central).substr(at, kCentralHeaderSize);
    if (!header.starts_with(std::string_view("PK\x01\x02", 4))) break;
    const size_t nameLength = littleEndian(header, 28, 2);
    const size_t extraLength = littleEndian(header, 30, 2);
    const size_t commentLength = littleEndian(header, 32, 2);
    if (at + kCentralHeaderSize + nameLength + extraLength + commentLength > central->size()) break;
    const std::string_view name = std::string_view(*central).substr(at + kCentralHeaderSize, nameLength);
    const std::string_view extra = std::string_view(*central).substr(at + kCentralHeaderSize + nameLength, extraLength);
    const std::string_view comment =
        std::string_view(*central).substr(at + kCentralHeaderSize + nameLength + extraLength, commentLength);
    if ((littleEndian(header, 8, 2) & kUtf8NameFlag) && (!isValidUtf8(name) || !isValidUtf8(comment))) {
      // Flags sit at central-header offset 8 and local-header offset 6 in little-endian order, so
      // their high bytes are at +9 and +7.
      flagBytes.push_back(directory->offset + at + 9);             // high byte of the central flags
      flagBytes.push_back(localHeaderOffset(header, extra) + 7);  // high byte of the local flags
    }
    at += kCentralHeaderSize + nameLength + extraLength + commentLength;
  }
  // Sorting lets readCorrected find the bytes inside each read by binary search.
  std::sort(flagBytes.begin(), flagBytes.end());
  return flagBytes;
}

// The archive file as libzip reads it through a source of our own, with the false flags cleared.
struct CorrectedFile {
  InputFile file;
  // The fixed file size, answered to STAT and used to bound SEEK.
  uint64_t size;
  std::vector<uint64_t> flagBytes;
  // The current read position, advanced by READ and set by OPEN and SEEK.
  uint64_t offset = 0;
  // Holds the last error for libzip's ZIP_SOURCE_ERROR query.
  zip_error_t error;
};

zip_int64_t readCorrected(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<CorrectedFile*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto* bytes = static_cast<char*>(data);
      const auto n = source->file.readAt(bytes, length, source->offset);
      if (!n) {
        zip_error_set(&source->error, ZIP_ER_READ, EIO);
        return -1;
      }
      const uint64_t end = source->offset + *n;
      // Example: a read from offset 1000 that returns 512 bytes covers 1000 to 1511; a flag byte
      // at 1009 becomes bytes[9] with 0x08 cleared.
      for (auto it = std::lower_bound(source->flagBytes.begin(), source->flagBytes.end(), source->offset);
           it != source->flagBytes.end() && *it < end; ++it) {
        bytes[*it - source->offset] = static_cast<char>(bytes[*it - source->offset] & ~(kUtf8NameFlag >> 8));
      }
      source->offset = end;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
      if (!stat) return -1;
      zip_stat_init(stat);
      // Only the size is reported as valid.
      stat->size = source->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      // This is the only place the state is freed after the source owns it.
      delete source;
      return 0;
    case ZIP_SOURCE_SEEK: {
      // libzip's helper turns the whence and offset arguments into an absolute position, checked
      // against the file size.
      const zip_int64_t to = zip_source_seek_compute_offset(source->offset, source->size, data, length, &source->error);
      if (to < 0) return -1;
      source->offset = static_cast<uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->offset);
    case ZIP_SOURCE_SUPPORTS:
      // Declares seek, tell and stat available, which libzip needs to find the central directory
      // at the end.
      return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Nothing when the archive has no false flags to clear or still cannot be opened.
zip_t* openCorrected(const fs::path& path) {
  auto file = InputFile::open(path);
  if (!file) return nullptr;
  const auto size = file->size();
  if (!size) return nullptr;
  std::vector<uint64_t> flagBytes = falseUtf8Flags(*file, *size);
  // With no false flag the inconsistency has some other cause, so reopening would not help.
  if (flagBytes.empty()) return nullptr;

  auto* state = new CorrectedFile{std::move(*file), *size, std::move(flagBytes)};
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function_create(readCorrected, state, nullptr);
  if (!source) {
    // No source owns the state yet, so it is freed here.
    zip_error_fini(&state->error);
    delete state;
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, nullptr);
  if (!archive) zip_source_free(source);  // frees the state as well
  return archive;
}

}  // namespace

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is copied into a std::string before zip_error_fini releases the error.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Result<ZipArchive> openZipArchive(const fs::path& path) {
  int code = 0;
  if (zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code)) return ZipArchive(archive);
  // Only an inconsistency triggers the corrected retry. If the retry also fails, the text reported
  // is that of the first code.
  if (code == ZIP_ER_INCONS) {
    if (zip_t* archive = openCorrected(path)) return ZipArchive(archive);
  }
  return fail(zipErrorText(code));
}
