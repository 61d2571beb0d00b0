#include "platform/zip_writer.h"

#include <zip.h>

namespace {

// Every entry gets the same time, so the same entries always make the same bytes (and MD5): a
// republished package that did not change is not downloaded again.
constexpr time_t kEntryTime = 1767225600;  // 2026-01-01 00:00 UTC

Error zipError(zip_t* archive, const std::filesystem::path& path) {
  return Error{fmt::format("zip {}: {}", path.string(), zip_strerror(archive))};
}

}  // namespace

Result<> writeZipArchive(const std::filesystem::path& path, const std::vector<ZipEntryToWrite>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error failure{fmt::format("zip {}: {}", path.string(), zip_error_strerror(&error))};
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The content lives in `entries` until zip_close below, so the source can borrow it.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      if (source) {
        index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (index < 0) zip_source_free(source);
      }
    }
    if (index < 0 || zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kEntryTime, 0) != 0 ||
        (entry.unixMode && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                                         ZIP_OPSYS_UNIX, *entry.unixMode << 16) != 0)) {
      Error failure = zipError(archive, path);
      zip_discard(archive);
      return std::unexpected(failure);
    }
  }
  if (zip_close(archive) != 0) {
    Error failure = zipError(archive, path);
    zip_discard(archive);
    return std::unexpected(failure);
  }
  return {};
}
