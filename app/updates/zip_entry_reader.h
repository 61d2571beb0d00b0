#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <zip.h>

#include "platform/error.h"

struct libdeflate_decompressor;

// What the whole-entry readers of one extraction hold in memory at most, all workers together.
inline constexpr size_t kWholeEntryMemory = 32 * 1024 * 1024;

// What an archive's directory says of one entry's data.
struct EntryData {
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  int32_t method = ZIP_CM_STORE;
  uint16_t encryption = ZIP_EM_NONE;
  bool known = false;  // every field above was given
};

EntryData entryData(const zip_stat_t& stat);

// Reads entries whole into memory and inflates them in one call, which is several times faster than
// libzip's streaming through zlib, and checks them before anyone writes a byte of them. Takes only
// stored or deflated, unencrypted entries whose compressed and inflated bytes together stay within
// `memoryLimit`; anything else is for the streaming reader.
class WholeEntryReader {
 public:
  explicit WholeEntryReader(size_t memoryLimit);
  ~WholeEntryReader();
  WholeEntryReader(const WholeEntryReader&) = delete;
  WholeEntryReader& operator=(const WholeEntryReader&) = delete;

  bool takes(const EntryData& data) const;
  // The entry's bytes, valid until the next read, once they match the entry's size and CRC-32; the
  // error is libzip's text for the same fault ("CRC error", "Compressed data invalid", ...).
  Result<std::span<const char>> read(zip_t* archive, zip_uint64_t index, const EntryData& data);

 private:
  size_t memoryLimit_;
  std::vector<char> compressed_;
  std::vector<char> content_;
  libdeflate_decompressor* decompressor_ = nullptr;
};
