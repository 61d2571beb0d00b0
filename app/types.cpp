/*
 * Converts the partition types to and from the page's JSON. Decoding requires an object and fills
 * only members that are present and not null, so absent members keep the struct's current values;
 * a member of another kind throws from get_to. Encoding writes every member except
 * PartitionPackage's Sha256, which decoding does not read either.
 */
#include "app/types.h"

namespace {

// Reads an optional member: absent or null leaves the field as it is; another kind throws.
template <typename T>
void readMember(const Json& j, const char* key, T& field) {
  // find is only reached after requireObject has confirmed the value is an object.
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(field);
}

void requireObject(const Json& j, const char* type) {
  // Reports a non-object as the library's type_error, the same exception kind that a wrong member
  // kind raises.
  if (!j.is_object()) throw Json::type_error::create(302, std::string(type) + " must be an object", &j);
}

}  // namespace

void to_json(Json& j, const PartitionServer& server) {
  j = Json{{"worldname", server.WorldName}, {"zonename", server.ZoneName}, {"addr", server.Addr}, {"zoneid", server.ZoneID}};
}

void from_json(const Json& j, PartitionServer& server) {
  requireObject(j, "PartitionServer");
  readMember(j, "worldname", server.WorldName);
  readMember(j, "zonename", server.ZoneName);
  readMember(j, "addr", server.Addr);
  readMember(j, "zoneid", server.ZoneID);
}

void to_json(Json& j, const PartitionPackage& package) {
  j = Json{{"package", package.Package}, {"md5", package.Md5}};
}

void from_json(const Json& j, PartitionPackage& package) {
  requireObject(j, "PartitionPackage");
  readMember(j, "package", package.Package);
  readMember(j, "md5", package.Md5);
}

void to_json(Json& j, const PartitionInfo& partition) {
  j = Json{{"id", partition.Id},         {"name", partition.Name},       {"exe", partition.Exe},
           {"args", partition.Args},     {"md5", partition.Md5},         {"package", partition.Package},
           {"packages", partition.Packages}, {"ver", partition.Ver}};
  // The page receives null, not an empty list, for a partition without servers.
  j["servers"] = partition.Servers.empty() ? Json(nullptr) : Json(partition.Servers);
}

void from_json(const Json& j, PartitionInfo& partition) {
  requireObject(j, "PartitionInfo");
  readMember(j, "id", partition.Id);
  readMember(j, "name", partition.Name);
  readMember(j, "exe", partition.Exe);
  readMember(j, "args", partition.Args);
  readMember(j, "md5", partition.Md5);
  readMember(j, "package", partition.Package);
  readMember(j, "packages", partition.Packages);
  readMember(j, "ver", partition.Ver);
  // A null servers member, which to_json writes for an empty list, leaves Servers unchanged, so
  // decoding into a fresh partition gives back an empty list.
  readMember(j, "servers", partition.Servers);
}

void to_json(Json& j, const ProgressEvent& event) {
  j = Json{{"partitionId", event.PartitionId}, {"percent", event.Percent}, {"speed", event.Speed}, {"status", event.Status}};
}
