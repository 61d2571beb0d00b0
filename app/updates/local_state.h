#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/types.h"
#include "platform/error.h"

// The records of what is installed: launcher_version.txt and partitions_local.json, both in the
// launcher directory. A missing or damaged record reads as nothing installed.

struct LocalLauncherState {
  std::string version;
  std::string md5;

  bool operator==(const LocalLauncherState&) const = default;
};

// What is known about one installed partition.
struct localPartitionState {
  std::string Md5;
  std::string Ver;
  std::map<std::string, std::string> Packages;  // package file name -> md5 it was installed with

  bool operator==(const localPartitionState&) const = default;
};

using LocalPartitionStates = std::map<std::string, localPartitionState>;

// The launcher record, both texts empty when nothing is recorded. The last "ver=" / "md5=" line wins.
LocalLauncherState readLocalLauncherState(const std::filesystem::path& directory);
// Replaces the launcher record; a failure is not reported.
void writeLocalLauncherState(const std::filesystem::path& directory, const std::string& version, const std::string& md5);
// The launcher record's text: "ver=<version>\nmd5=<md5>\n".
std::string launcherStateText(const std::string& version, const std::string& md5);
// Readers of the launcher record's text.
LocalLauncherState parseLauncherState(std::string_view text);
// The version shown on the page: the first "ver=" line, trimmed; "" when there is none.
std::string displayedLauncherVersion(std::string_view text);

// Never fails: an unreadable or damaged file is an empty map.
LocalPartitionStates readLocalPartitionStates(const std::filesystem::path& directory);
LocalPartitionStates parseLocalPartitionStates(std::string_view text);
// Replaces partitions_local.json atomically.
Result<> writeLocalPartitionStates(const std::filesystem::path& directory, const LocalPartitionStates& states);
// The file's text: two-space indent, members md5, ver, packages, empty members left out, maps sorted
// by name in byte order, no final line feed.
std::string localPartitionStatesText(const LocalPartitionStates& states);

// The packages of `partition` whose recorded checksum differs from the current one, in the
// partition's order; "更新包 %s 未配置 md5" for a candidate without md5. Versions take no part.
Result<std::vector<PartitionPackage>> partitionPackagesNeedingUpdate(const localPartitionState& recorded,
                                                                     const PartitionInfo& partition);
