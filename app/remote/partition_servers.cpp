/*
 * Turns one partition section's keys into PartitionServer records, and re-checks stored records
 * before a launch. parsePartitionServers tries three forms in turn. The numbered form uses the
 * numbers found by partitionServerNumbers; each server is read first as a compact entry under
 * "server<N>", then from per-field keys. The list form reads compact entries under the list keys,
 * and the last form reads one unnumbered server. Every form gathers its text into ServerParts for
 * makePartitionServer, which trims and checks it and writes the address as "ip:port" or
 * "[ipv6]:port". parsePartitionServerConfig then validates a partition's stored list and turns its
 * first problem into a message.
 */
#include "app/remote/partition_servers.h"

#include <arpa/inet.h>

#include "platform/text.h"

namespace {

// The order of each list is its priority: the first synonym holding a non-empty value wins.
const std::vector<std::string> kWorldSynonyms = {"worldname", "world", "world_name"};
const std::vector<std::string> kZoneSynonyms = {"zonename", "zone", "zone_name", "name"};
const std::vector<std::string> kAddrSynonyms = {"addr", "address"};
const std::vector<std::string> kIpSynonyms = {"ip", "host"};
const std::vector<std::string> kPortSynonyms = {"port"};
const std::vector<std::string> kZoneIdSynonyms = {"zoneid", "zone_id", "id"};

// The plain keys come before their "server_"-prefixed variants, so a plain key wins when both are
// set.
const std::vector<std::string> kUnnumberedWorld = {"worldname", "world", "world_name", "server_worldname", "server_world"};
const std::vector<std::string> kUnnumberedZone = {"zonename",        "zone",        "zone_name",
                                                  "server_zonename", "server_zone", "server_name"};
const std::vector<std::string> kUnnumberedAddr = {"addr", "address", "server_addr", "server_address"};
const std::vector<std::string> kUnnumberedIp = {"ip", "host", "server_ip", "server_host"};
const std::vector<std::string> kUnnumberedPort = {"port", "server_port"};
const std::vector<std::string> kUnnumberedZoneId = {"zoneid", "zone_id", "server_zoneid", "server_zone_id"};

// A field of server N: the synonym order ranks above the key shape.
std::string numberedField(const IniKeys& keys, int64_t number, const std::vector<std::string>& synonyms) {
  // For server 2 and synonym "port" the keys tried are server2_port, server_2_port, srv2_port and
  // port2. All four shapes of one synonym are tried before the next synonym.
  const std::string n = std::to_string(number);
  for (const auto& synonym : synonyms) {
    for (const std::string& key : {"server" + n + "_" + synonym, "server_" + n + "_" + synonym, "srv" + n + "_" + synonym,
                                   synonym + n}) {
      const std::string& value = keyValue(keys, key);
      if (!value.empty()) return value;
    }
  }
  return {};
}

// The normal text of a literal IPv4 (dotted decimal, no leading zeros) or IPv6 address (no zone).
std::optional<std::string> normalIpAddress(const std::string& host) {
  if (host.find('\0') != std::string::npos) return std::nullopt;  // the parser would stop there
  char text[INET6_ADDRSTRLEN];
  in_addr v4;
  // Only literal addresses pass, so host names are refused. The round trip through inet_ntop gives
  // one canonical spelling; for example "0:0::1" becomes "::1". INET6_ADDRSTRLEN is large enough
  // for either family.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, text, sizeof text);
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::nullopt;
}

}  // namespace

// An empty value counts as absent, so the search moves on to the next candidate.
std::string firstMapValue(const IniKeys& keys, const std::vector<std::string>& candidates) {
  for (const auto& key : candidates) {
    const std::string& value = keyValue(keys, key);
    if (!value.empty()) return value;
  }
  return {};
}

// "[::1]:80" gives host "::1" and port "80". "[::1]" alone fails because nothing follows the
// bracket. The port is not checked to be a number here.
std::optional<HostPort> splitHostPort(std::string_view address) {
  HostPort parts;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    parts.host = address.substr(1, close - 1);
    parts.port = address.substr(close + 2);
    if (parts.host.find('[') != std::string::npos) return std::nullopt;
  } else {
    // The last colon splits, so "a:b:80" yields host "a:b", which the next check refuses.
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parts.host = address.substr(0, colon);
    parts.port = address.substr(colon + 1);
    // An unbracketed IPv6 address cannot carry a port.
    if (parts.host.find_first_of(":[]") != std::string::npos) return std::nullopt;
  }
  // A port such as "8:0" from "[::1]:8:0" is refused here.
  if (parts.host.empty() || parts.port.empty() || parts.port.find_first_of(":[]") != std::string::npos) return std::nullopt;
  return parts;
}

std::optional<PartitionServer> makePartitionServer(const ServerParts& parts) {
  PartitionServer server;
  server.WorldName = trimSpace(parts.worldName);
  server.ZoneName = trimSpace(parts.zoneName);
  // Both names are required after trimming.
  if (server.WorldName.empty() || server.ZoneName.empty()) return std::nullopt;

  HostPort hostPort;
  // A set combined address wins even when it is invalid; the server is then refused without trying
  // ip and port.
  if (!parts.combinedAddr.empty()) {
    auto split = splitHostPort(trimSpace(parts.combinedAddr));
    if (!split) return std::nullopt;
    hostPort = std::move(*split);
  } else {
    hostPort = {trimSpace(parts.ip), trimSpace(parts.port)};
    if (hostPort.host.empty() || hostPort.port.empty()) return std::nullopt;
  }

  const auto host = normalIpAddress(hostPort.host);
  // parseDecimal accepts a sign and leading zeros, so port "+080" passes as 80 and is written as
  // "80".
  const auto port = parseDecimal(hostPort.port);
  if (!host || !port || *port < 1 || *port > 65535) return std::nullopt;
  // IPv6 is bracketed so splitHostPort can split the stored address again in
  // parsePartitionServerConfig.
  server.Addr = host->find(':') != std::string::npos ? "[" + *host + "]:" + std::to_string(*port)
                                                     : *host + ":" + std::to_string(*port);

  server.ZoneID = parts.defaultZoneId;
  // An explicit zone id must be a non-negative decimal; 0 is allowed. Without one the id is the
  // form's default.
  if (const std::string zoneIdText = trimSpace(parts.zoneIdText); !zoneIdText.empty()) {
    const auto zoneId = parseDecimal(zoneIdText);
    if (!zoneId || *zoneId < 0) return std::nullopt;
    server.ZoneID = *zoneId;
  }
  return server;
}

std::optional<PartitionServer> parseCompactPartitionServer(std::string_view entry, const std::string& partitionName) {
  const std::string trimmed = trimSpace(entry);
  // Pipes are tried first, and commas only when there are fewer than 4 pipe pieces. Pieces after
  // the fifth are ignored.
  std::vector<std::string_view> pieces = splitAt(trimmed, "|");
  if (pieces.size() < 4) pieces = splitAt(trimmed, ",");
  if (pieces.size() < 4) return std::nullopt;
  std::vector<std::string> fields;
  for (const auto piece : pieces) fields.push_back(trimSpace(piece));
  // The zone id defaults to 1. combinedAddr is empty, so the third and fourth pieces are used as
  // ip and port.
  ServerParts parts{fields[0], fields[1], fields[2], fields[3], 1, "", fields.size() > 4 ? fields[4] : ""};
  // An empty zone falls back to the partition's display name.
  if (parts.zoneName.empty()) parts.zoneName = partitionName;
  return makePartitionServer(parts);
}

std::optional<PartitionServer> parseNumberedPartitionServer(const IniKeys& keys, int64_t number, const std::string& partitionName) {
  // The default zone id of a numbered server is its number.
  ServerParts parts{numberedField(keys, number, kWorldSynonyms), numberedField(keys, number, kZoneSynonyms),
                    numberedField(keys, number, kIpSynonyms),    numberedField(keys, number, kPortSynonyms),
                    number,                                      numberedField(keys, number, kAddrSynonyms),
                    numberedField(keys, number, kZoneIdSynonyms)};
  if (parts.zoneName.empty()) parts.zoneName = partitionName;
  return makePartitionServer(parts);
}

std::optional<PartitionServer> parseUnnumberedPartitionServer(const IniKeys& keys, const std::string& partitionName) {
  ServerParts parts{firstMapValue(keys, kUnnumberedWorld), firstMapValue(keys, kUnnumberedZone),
                    firstMapValue(keys, kUnnumberedIp),    firstMapValue(keys, kUnnumberedPort),
                    1,                                     firstMapValue(keys, kUnnumberedAddr),
                    firstMapValue(keys, kUnnumberedZoneId)};
  if (parts.zoneName.empty()) parts.zoneName = partitionName;
  return makePartitionServer(parts);
}

// "server3_ip" and "server3" give 3, and "srv_2_port" gives 2. "servers" and "server_list" give no
// number, and "server0" or "server-1" fall below 1 and are skipped.
std::set<int64_t> partitionServerNumbers(const IniKeys& keys) {
  std::set<int64_t> numbers;
  for (const auto& [key, value] : keys) {
    for (std::string_view prefix : {"server", "srv"}) {
      if (!key.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(key).substr(prefix.size());
      if (rest.starts_with('_')) rest.remove_prefix(1);
      rest = rest.substr(0, rest.find('_'));
      if (const auto number = parseDecimal(rest); number && *number >= 1) numbers.insert(*number);
    }
  }
  return numbers;
}

const std::vector<std::string>& serverListKeys() {
  static const std::vector<std::string> keys = {"servers", "serverlist", "server_list"};
  return keys;
}

std::vector<std::string_view> splitServerList(std::string_view value) {
  // Empty entries are dropped, so repeated or trailing separators add nothing.
  std::vector<std::string_view> entries = splitAt(value, ";\n");
  std::erase_if(entries, [](std::string_view entry) { return entry.empty(); });
  return entries;
}

std::vector<PartitionServer> parsePartitionServers(const IniKeys& keys, const std::string& partitionName) {
  std::vector<PartitionServer> servers;
  // Once any key yields a number, the numbered form decides alone: if none of its servers is
  // valid, the result is empty and the other forms are not tried.
  if (const auto numbers = partitionServerNumbers(keys); !numbers.empty()) {
    for (const int64_t number : numbers) {
      std::optional<PartitionServer> server;
      // Only "server<N>" holds a compact entry. If it fails to parse, the per-field keys for N are
      // tried.
      if (const std::string& entry = keyValue(keys, "server" + std::to_string(number)); !entry.empty()) {
        server = parseCompactPartitionServer(entry, partitionName);
      }
      if (!server) server = parseNumberedPartitionServer(keys, number, partitionName);
      if (server) servers.push_back(std::move(*server));
    }
    return servers;
  }

  // The list keys are tried in order; the first one that yields at least one valid server decides.
  for (const auto& key : serverListKeys()) {
    for (const auto entry : splitServerList(keyValue(keys, key))) {
      if (auto server = parseCompactPartitionServer(entry, partitionName)) servers.push_back(std::move(*server));
    }
    if (!servers.empty()) return servers;
  }

  // The last form gives at most one server.
  if (auto server = parseUnnumberedPartitionServer(keys, partitionName)) servers.push_back(std::move(*server));
  return servers;
}

// The records are checked again because they need not come from makePartitionServer. Only the
// address's shape is checked, not that it is a literal IP. Items are numbered from 1 in the
// message, and the list is returned untrimmed.
Result<std::vector<PartitionServer>> parsePartitionServerConfig(const PartitionInfo& partition) {
  if (partition.Servers.empty()) return fail("远程分区 {} 未配置有效服务器列表", partition.Id);
  for (size_t i = 0; i < partition.Servers.size(); ++i) {
    const PartitionServer& server = partition.Servers[i];
    const std::string addr = trimSpace(server.Addr);
    if (trimSpace(server.WorldName).empty() || trimSpace(server.ZoneName).empty() || addr.empty()) {
      return fail("远程分区 {} 的服务器列表第 {} 项不完整", partition.Id, i + 1);
    }
    if (!splitHostPort(addr)) return fail("远程分区 {} 的服务器地址无效: {}", partition.Id, addr);
  }
  return partition.Servers;
}
