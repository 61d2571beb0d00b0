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

// Extracts every entry of `archive` under `destination` in directory order. The only messages of
// its own are "ZIP 包含非法路径: %s", "ZIP 包含越界路径: %s" and "ZIP 包含不支持的符号链接: %s"
// (with the entry's name); every other error is passed on unchanged. Nothing is rolled back.
// `progress` may be empty.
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
