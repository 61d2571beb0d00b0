#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/remote/version_file.h"
#include "app/types.h"
#include "platform/error.h"

// The servers of one partition, read from its keys in the remote version file.

// The servers in the first of the numbered, list and single forms that applies; invalid entries
// are left out without a message.
std::vector<PartitionServer> parsePartitionServers(const IniKeys& keys, const std::string& partitionName);

// Server N from its per-field keys (server<N>_port, server_<N>_port, srv<N>_port, port<N>, ...).
std::optional<PartitionServer> parseNumberedPartitionServer(const IniKeys& keys, int64_t number, const std::string& partitionName);
// One entry "world|zone|ip|port[|zoneid]", or the same with commas.
std::optional<PartitionServer> parseCompactPartitionServer(std::string_view entry, const std::string& partitionName);
// The one server of the unnumbered keys (worldname, addr, ip, port, ...).
std::optional<PartitionServer> parseUnnumberedPartitionServer(const IniKeys& keys, const std::string& partitionName);
// The first non-empty value among `candidates`, or "".
std::string firstMapValue(const IniKeys& keys, const std::vector<std::string>& candidates);

struct ServerParts {
  std::string worldName;
  std::string zoneName;
  std::string ip;
  std::string port;
  int64_t defaultZoneId = 0;
  std::string combinedAddr;  // "host:port" or "[v6]:port"; when set, ip and port are ignored
  std::string zoneIdText;    // empty: defaultZoneId
};
// Validates the parts and builds the record with its address in normal form.
std::optional<PartitionServer> makePartitionServer(const ServerParts& parts);

// The partition's servers, or the message that refuses to launch it.
Result<std::vector<PartitionServer>> parsePartitionServerConfig(const PartitionInfo& partition);

// The server numbers the keys name (server1_addr, srv_2_ip, server3 give 1, 2, 3), ascending.
std::set<int64_t> partitionServerNumbers(const IniKeys& keys);
// The keys of the list form, in the order they are tried.
const std::vector<std::string>& serverListKeys();
// Splits a list-form value into its non-empty entries.
std::vector<std::string_view> splitServerList(std::string_view value);

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port" or "[host]:port" into its parts; nothing when either part is missing or the form is broken.
std::optional<HostPort> splitHostPort(std::string_view address);
