#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/types.h"

// Readers of the remote version file, an INI-like UTF-8 text. Pure functions: they never fail and
// leave out what they cannot read.

// One section's keys (lower-cased) and values (trimmed).
using IniKeys = std::map<std::string, std::string>;

struct IniSections {
  std::vector<std::string> order;  // section names in the order of their first header
  std::map<std::string, IniKeys> sections;
};

IniSections parseIniSections(std::string_view text);
std::optional<LauncherUpdateInfo> parseLauncherSection(std::string_view text);
std::optional<ClientDownloadInfo> parseClientSection(std::string_view text);
std::vector<PartitionInfo> parsePartitions(std::string_view text);
std::vector<PartitionPackage> parsePartitionPackages(const IniKeys& keys);

// True for the names of the launcher and client sections, which are not partitions.
bool isReservedSectionName(std::string_view name);

// A signed decimal integer: an optional sign, then one or more decimal digits, nothing else.
std::optional<int64_t> parseDecimal(std::string_view text);
// The number N of a package key "package<N>" (any N the text gives, also less than 1); nothing when
// the key is no such key.
std::optional<int64_t> packageKeyNumber(std::string_view key);
// The value under `key`, or "" when it is missing.
const std::string& keyValue(const IniKeys& keys, const std::string& key);
