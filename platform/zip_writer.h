#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

// Writing ZIP archives, for the demo operator's packages and for test fixtures. The launcher itself
// only reads archives.

struct ZipEntryToWrite {
  // Stored exactly as given: GBK bytes stay GBK (and get no UTF-8 flag), UTF-8 names get the flag.
  std::string name;
  std::string content;
  // A Unix mode (type and permission bits, e.g. 0100755) recorded with the Unix host system;
  // without it the entry carries libzip's defaults.
  std::optional<unsigned> unixMode;
  bool directory = false;
};

// Writes the archive whole, replacing `path`; entries are deflated, in the order given, all with one
// fixed time, so equal entries give byte-identical archives.
Result<> writeZipArchive(const std::filesystem::path& path, const std::vector<ZipEntryToWrite>& entries);
