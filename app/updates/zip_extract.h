#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_stream.h"

// Unpacking archives over a folder, replacing the files they contain.

// Called with the percentage done, 0 to 100.
using ExtractionProgress = std::function<void(double percent)>;

// Extracts every entry of `archive` under `destination`, several entries at a time, each worker
// reading through a handle of its own. Every name, path and entry type is checked before anything is
// written: the first entry in archive order that may not be extracted refuses the whole archive with
// "ZIP 包含非法路径: %s" or "ZIP 包含不支持的符号链接: %s" (with the entry's name). When the files
// would not fit on the destination's disk (counting what the files they replace free), it fails with
// "磁盘空间不足：…" before writing. A link on disk that would lead an entry outside gives
// "ZIP 包含越界路径: %s". Any other error is passed on unchanged; of several failing entries, the
// first in archive order is reported, and no entry after it is started. Nothing is rolled back, but
// an entry small enough to be held in memory is checked (size, CRC-32) before its file is touched; a
// larger one that fails at the end of its data leaves its file partial.
// `progress` may be empty; it is called from the workers, never two calls at once, with percentages
// that never go down and a last call of 100 on success.
Result<> extractZipOverwriteProgress(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                     const ExtractionProgress& progress);
Result<> extractZipOverwrite(const std::filesystem::path& archive, const std::filesystem::path& destination);

// A stored entry name as text: valid UTF-8 as it is; a name flagged as not UTF-8 that is not valid
// UTF-8 is read as GBK, with U+FFFD for byte sequences that are no GBK character.
std::string decodeZipFileName(std::string_view stored, bool nonUtf8);

// Counts every write into one entry's output file.
struct extractionProgressWriter {
  ByteSink& writer;
  std::function<void(uint64_t)> onWrite;  // may be empty

  // Passes the run to `writer` whole and returns its outcome unchanged; when it wrote at least one
  // byte (also when it then failed), `onWrite` hears the count first.
  WriteOutcome Write(const char* data, size_t size);
};
