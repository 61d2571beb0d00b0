#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"

// One world and zone server of a partition.
struct PartitionServer {
  std::string WorldName;
  std::string ZoneName;
  std::string Addr;
  int64_t ZoneID = 0;

  bool operator==(const PartitionServer&) const = default;
};

// One update package of a partition.
struct PartitionPackage {
  std::string Package;
  std::string Md5;
  std::string Sha256;  // "" when the version file gives none

  bool operator==(const PartitionPackage&) const = default;
};

// One partition of the remote version file.
struct PartitionInfo {
  std::string Id;
  std::string Name;
  std::string Exe;
  std::string Args;
  std::string Md5;
  std::string Package;
  std::vector<PartitionPackage> Packages;
  std::string Ver;
  std::vector<PartitionServer> Servers;

  bool operator==(const PartitionInfo&) const = default;
};

// The [launcher] section of the remote version file.
struct LauncherUpdateInfo {
  std::string Ver;
  std::string Md5;
  std::string Package;
  std::string Sha256;  // "" when the version file gives none
};

// The [client] section of the remote version file.
struct ClientDownloadInfo {
  std::string Ver;
  std::string Md5;
  std::string Package;
  std::string Sha256;  // "" when the version file gives none
};

// Payload of "partitionProgress".
struct ProgressEvent {
  std::string PartitionId;
  double Percent = 0;
  std::string Speed;
  std::string Status;
};

// JSON forms as the page sees them. Decoding accepts missing members and refuses members of the wrong kind.
void to_json(Json& j, const PartitionServer& server);
void from_json(const Json& j, PartitionServer& server);
void to_json(Json& j, const PartitionPackage& package);
void from_json(const Json& j, PartitionPackage& package);
void to_json(Json& j, const PartitionInfo& partition);
void from_json(const Json& j, PartitionInfo& partition);
void to_json(Json& j, const ProgressEvent& event);
