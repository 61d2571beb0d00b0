#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include <zip.h>

#include "platform/error.h"

// Opening archives for reading with libzip.

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

// Opens `path` read-only; the error is libzip's text. Some Windows tools set the UTF-8 flag on names
// stored in GBK; libzip refuses such an archive as inconsistent, so it is then read with the flag
// cleared on exactly those names.
Result<ZipArchive> openZipArchive(const std::filesystem::path& path);

// libzip's text for one of its error codes.
std::string zipErrorText(int code);
