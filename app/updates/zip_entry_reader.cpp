/*
 * Reads a ZIP entry's raw bytes through libzip and, for deflated entries, inflates them with
 * libdeflate in one call, verifying size and CRC-32 before handing them out. entryData gathers the
 * directory's fields and whether all were given. takes decides from them whether the entry fits
 * the memory limit, and read is meant only for entries takes accepted. Buffers are reused from
 * read to read, and the decompressor is allocated on first need and kept until destruction.
 */
#include "app/updates/zip_entry_reader.h"

#include <libdeflate.h>

#include "app/updates/zip_archive.h"

namespace {

// All of an entry's compressed bytes, through libzip's raw reading of the entry.
Result<> readCompressed(zip_t* archive, zip_uint64_t index, std::span<char> into) {
  // ZIP_FL_COMPRESSED makes libzip hand over the stored bytes without inflating them; the
  // unique_ptr closes the entry on every return.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED),
                                                           zip_fclose);
  if (!entry) return fail(zip_strerror(archive));
  size_t done = 0;
  // zip_fread may return fewer bytes than asked, so it is called until exactly into.size() bytes
  // arrive.
  while (done < into.size()) {
    const zip_int64_t n = zip_fread(entry.get(), into.data() + done, into.size() - done);
    if (n < 0) return fail(zip_file_strerror(entry.get()));
    if (n == 0) return fail(zipErrorText(ZIP_ER_INCONS));  // shorter than the directory says
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

EntryData entryData(const zip_stat_t& stat) {
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                                   ZIP_STAT_ENCRYPTION_METHOD;
  // `known` is set only when all five fields are flagged in stat.valid.
  return {stat.size, stat.comp_size, stat.crc, stat.comp_method, stat.encryption_method,
          (stat.valid & kNeeded) == kNeeded};
}

WholeEntryReader::WholeEntryReader(size_t memoryLimit) : memoryLimit_(memoryLimit) {}

WholeEntryReader::~WholeEntryReader() {
  if (decompressor_) libdeflate_free_decompressor(decompressor_);
}

bool WholeEntryReader::takes(const EntryData& data) const {
  if (!data.known || data.encryption != ZIP_EM_NONE) return false;
  // A stored entry is copied straight into a buffer of its size, so its compressed size must equal
  // that size.
  if (data.method == ZIP_CM_STORE) return data.compressedSize == data.size && data.size <= memoryLimit_;
  // Subtracting only after size <= limit keeps the sum from overflowing. With limit 32 MiB, size
  // 30 MiB and 3 MiB compressed, 3 > 2, so the entry is refused.
  return data.method == ZIP_CM_DEFLATE && data.size <= memoryLimit_ && data.compressedSize <= memoryLimit_ - data.size;
}

Result<std::span<const char>> WholeEntryReader::read(zip_t* archive, zip_uint64_t index, const EntryData& data) {
  content_.resize(data.size);
  if (data.method == ZIP_CM_STORE) {
    if (auto read = readCompressed(archive, index, content_); !read) return std::unexpected(read.error());
  } else {
    compressed_.resize(data.compressedSize);
    if (auto read = readCompressed(archive, index, compressed_); !read) return std::unexpected(read.error());
    // A decompressor is allocated on the first deflated entry and reused for later ones.
    if (!decompressor_ && !(decompressor_ = libdeflate_alloc_decompressor())) return fail(zipErrorText(ZIP_ER_MEMORY));
    // Without a count of what came out, anything but exactly the directory's size is an error.
    switch (libdeflate_deflate_decompress(decompressor_, compressed_.data(), compressed_.size(), content_.data(),
                                          content_.size(), nullptr)) {
      case LIBDEFLATE_SUCCESS:
        break;
      case LIBDEFLATE_BAD_DATA:
        return fail(zipErrorText(ZIP_ER_COMPRESSED_DATA));
      // Output shorter than the directory's size, or data that would not fit, counts as
      // inconsistent.
      default:
        return fail(zipErrorText(ZIP_ER_INCONS));
    }
  }
  // The CRC-32 is checked here for both stored and deflated entries.
  if (libdeflate_crc32(0, content_.data(), content_.size()) != data.crc) return fail(zipErrorText(ZIP_ER_CRC));
  // The span points into content_, which the next read resizes.
  return std::span<const char>(content_);
}
