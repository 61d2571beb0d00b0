/*
 * Table-driven tests for reading remote partition servers from INI keys and validating each
 * server. parsePartitionServers uses one form. Numbered keys come first, either a compact
 * server<N> line or per-field keys with synonyms; after those come list keys split at semicolons,
 * then a single server from unnumbered keys. The partition name passed in fills a missing zone.
 * makePartitionServer trims names, accepts only IP literals with ports 1 to 65535, and renders the
 * address canonically. parsePartitionServerConfig returns either the list or the message for its
 * first bad entry.
 */
#include <gtest/gtest.h>

#include "app/remote/partition_servers.h"
#include "tests/support/record_printers.h"

namespace {

using Servers = std::vector<PartitionServer>;

// One parse case: INI keys in, servers expected out. The name becomes the gtest case name through
// the lambda closing the instantiation.
struct ServersCase {
  const char* name;
  IniKeys keys;
  Servers expected;
};
// Failure reports print only the case name instead of dumping the struct's bytes.
void PrintTo(const ServersCase& c, std::ostream* out) { *out << c.name; }


class PartitionServersTest : public testing::TestWithParam<ServersCase> {};

// Every case passes 一区 as the partition name, which servers without their own zone expect as their
// zone.
TEST_P(PartitionServersTest, Reads) { EXPECT_EQ(parsePartitionServers(GetParam().keys, "一区"), GetParam().expected); }

// First case: server2 has no zone key, so it takes 一区, and with no zone id it gets its number 2.
// server_3_world, zone3 and addr3 all belong to number 3. Other cases show the following. Any
// numbered key hides the list keys. server01_port gives number 1, but lookups use server1_port, so
// that port is never found. An _addr value without a port overrides a valid ip and port. Numbers
// sort numerically, 2 before 10. Pipe splitting wins when it yields four fields. A single server
// falls back to zone id 1. id is not a zone id.
INSTANTIATE_TEST_SUITE_P(
    Forms, PartitionServersTest,
    testing::Values(
        ServersCase{"ExampleOfThreeNumberedServers",
                    {{"server1", "龙腾|一区|192.0.2.10|7000|101"},
                     {"server2_worldname", "凤舞"},
                     {"server2_ip", "192.0.2.11"},
                     {"server2_port", "7000"},
                     {"server_3_world", "虎啸"},
                     {"zone3", "三区"},
                     {"addr3", "[2001:db8::3]:7001"}},
                    {{"龙腾", "一区", "192.0.2.10:7000", 101}, {"凤舞", "一区", "192.0.2.11:7000", 2}, {"虎啸", "三区", "[2001:db8::3]:7001", 3}}},
        ServersCase{"NumberedFormHidesValidList",
                    {{"server1_addr", "nonsense"}, {"servers", "W|Z|192.0.2.1|80"}},
                    {}},
        ServersCase{"PerFieldKeysWithoutServerNumberAreNeverRead",
                    {{"worldname1", "W"}, {"addr1", "192.0.2.1:80"}},
                    {}},
        ServersCase{"InvalidCompactFallsBackToPerFieldKeys",
                    {{"server2", "broken"}, {"srv2_world", "W"}, {"srv2_addr", "192.0.2.2:81"}},
                    {{"W", "一区", "192.0.2.2:81", 2}}},
        ServersCase{"SynonymOrderRanksAboveKeyShape",
                    {{"server1_zone", "shape"}, {"zonename1", "synonym"}, {"world1", "W"}, {"server1_ip", "192.0.2.1"}, {"port1", "80"}},
                    {{"W", "synonym", "192.0.2.1:80", 1}}},
        ServersCase{"LeadingZeroNumberLooksUpPlainKeys",
                    {{"server01_port", "80"}, {"server1_world", "W"}, {"server1_ip", "192.0.2.1"}},
                    {}},
        ServersCase{"NumbersSortedAndZoneIdSynonyms",
                    {{"srv_10_world", "not read"}, {"srv10_world", "B"}, {"srv10_addr", "192.0.2.10:1"}, {"id10", "7"},
                     {"server2_world", "A"}, {"server2_addr", "192.0.2.2:1"}, {"server_2_zone_id", "0"}},
                    {{"A", "一区", "192.0.2.2:1", 0}, {"B", "一区", "192.0.2.10:1", 7}}},
        ServersCase{"CombinedAddressWithoutPortOverridesValidIpAndPort",
                    {{"server1_world", "W"}, {"server1_addr", "192.0.2.1"}, {"server1_ip", "192.0.2.1"}, {"server1_port", "80"}},
                    {}},
        ServersCase{"ListFormSplitsAtSemicolonsAndKeepsDuplicates",
                    {{"servers", "A|B|192.0.2.1|80;;bad;A,B,192.0.2.1,80,5;A,B,192.0.2.1,80|5"}},
                    {{"A", "B", "192.0.2.1:80", 1}, {"A", "B", "192.0.2.1:80", 5}}},
        ServersCase{"ListKeysTriedInOrderUntilOneGivesServers",
                    {{"servers", "bad;worse"}, {"serverlist", ""}, {"server_list", "W||192.0.2.1|80|9"}},
                    {{"W", "一区", "192.0.2.1:80", 9}}},
        ServersCase{"PipeSplitWinsWhenItGivesFourFields",
                    {{"serverlist", "A|B,C|192.0.2.1|80"}},
                    {{"A", "B,C", "192.0.2.1:80", 1}}},
        ServersCase{"SingleFormDefaults",
                    {{"name", "not a zone"}, {"server_world", "W"}, {"server_host", "2001:DB8:0:0:0:0:0:1"}, {"server_port", "+080"}},
                    {{"W", "一区", "[2001:db8::1]:80", 1}}},
        ServersCase{"SingleFormIdIsNoZoneNumber",
                    {{"world", "W"}, {"address", "192.0.2.1:80"}, {"id", "9"}, {"server_zone_id", "4"}},
                    {{"W", "一区", "192.0.2.1:80", 4}}},
        ServersCase{"SingleFormPortWithoutIp", {{"worldname", "W"}, {"port", "80"}}, {}},
        ServersCase{"ServerWordsWithoutNumber",
                    {{"server_port", "80"}, {"server_zone_id", "3"}, {"server_worldname", "W"}, {"server_ip", "192.0.2.1"}},
                    {{"W", "一区", "192.0.2.1:80", 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty addr means makePartitionServer must reject the parts. Otherwise addr and zoneId are the
// expected normalised address and zone id.
struct PartsCase {
  const char* name;
  ServerParts parts;
  std::optional<std::string> addr;  // nothing: not a valid server
  int64_t zoneId = 0;
};
void PrintTo(const PartsCase& c, std::ostream* out) { *out << c.name; }


class MakePartitionServerTest : public testing::TestWithParam<PartsCase> {};

// Every accepted case also checks that the padded names given by ipPort and combined come back as
// exactly W and Z.
TEST_P(MakePartitionServerTest, ValidatesAndNormalises) {
  const auto& c = GetParam();
  const auto server = makePartitionServer(c.parts);
  ASSERT_EQ(server.has_value(), c.addr.has_value());
  if (!server) return;
  EXPECT_EQ(server->Addr, *c.addr);
  EXPECT_EQ(server->ZoneID, c.zoneId);
  EXPECT_EQ(server->WorldName, "W");
  EXPECT_EQ(server->ZoneName, "Z");
}

// Fills the separate ip and port fields and leaves the combined address empty. The fallback zone
// id 5 is expected unless a zoneId string is given.
ServerParts ipPort(std::string ip, std::string port, std::string zoneId = "") {
  return {" W ", "\xE3\x80\x80Z", std::move(ip), std::move(port), 5, "", std::move(zoneId)};
}
ServerParts combined(std::string addr) { return {"W", "Z", "192.0.2.99", "99", 5, std::move(addr), ""}; }

// IPv4 needs four decimal parts of at most 255 with no leading zeros. IPv6 is lower-cased and
// compressed with embedded IPv4 kept, but a zone suffix or brackets in the ip field are refused.
// Ports take a plus sign and leading zeros (+0080 gives 80) but not 0, 65536, a minus sign or hex.
// Combined IPv6 must be bracketed, and brackets around IPv4 are dropped. Host names are refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, MakePartitionServerTest,
    testing::Values(
        PartsCase{"Ipv4", ipPort(" 192.0.2.1 ", " 7000 "), "192.0.2.1:7000", 5},
        PartsCase{"Ipv4LeadingZero", ipPort("192.0.2.01", "80"), std::nullopt},
        PartsCase{"Ipv4OutOfRange", ipPort("192.0.2.256", "80"), std::nullopt},
        PartsCase{"Ipv4ThreeParts", ipPort("192.0.2", "80"), std::nullopt},
        PartsCase{"HostName", ipPort("localhost", "80"), std::nullopt},
        PartsCase{"NulInsideHost", ipPort(std::string("192.0.2.1\0x", 11), "80"), std::nullopt},
        PartsCase{"Ipv6Compressed", ipPort("2001:db8::3", "1"), "[2001:db8::3]:1", 5},
        PartsCase{"Ipv6FullUpperCase", ipPort("2001:0DB8:0000:0000:0000:0000:0000:0003", "1"), "[2001:db8::3]:1", 5},
        PartsCase{"Ipv6EmbeddedIpv4", ipPort("::ffff:192.0.2.1", "1"), "[::ffff:192.0.2.1]:1", 5},
        PartsCase{"Ipv6Zone", ipPort("fe80::1%eth0", "1"), std::nullopt},
        PartsCase{"Ipv6Bracketed", ipPort("[2001:db8::3]", "1"), std::nullopt},
        PartsCase{"PortZero", ipPort("192.0.2.1", "0"), std::nullopt},
        PartsCase{"PortMax", ipPort("192.0.2.1", "65535"), "192.0.2.1:65535", 5},
        PartsCase{"PortTooLarge", ipPort("192.0.2.1", "65536"), std::nullopt},
        PartsCase{"PortSignAndZeros", ipPort("192.0.2.1", "+0080"), "192.0.2.1:80", 5},
        PartsCase{"PortNegative", ipPort("192.0.2.1", "-80"), std::nullopt},
        PartsCase{"PortNotDecimal", ipPort("192.0.2.1", "0x50"), std::nullopt},
        PartsCase{"PortMissing", ipPort("192.0.2.1", " "), std::nullopt},
        PartsCase{"ZoneIdGiven", ipPort("192.0.2.1", "80", " 0 "), "192.0.2.1:80", 0},
        PartsCase{"ZoneIdNegative", ipPort("192.0.2.1", "80", "-1"), std::nullopt},
        PartsCase{"ZoneIdNotANumber", ipPort("192.0.2.1", "80", "one"), std::nullopt},
        PartsCase{"CombinedIpv4", combined(" 192.0.2.1:080 "), "192.0.2.1:80", 5},
        PartsCase{"CombinedIpv6", combined("[2001:DB8::1]:443"), "[2001:db8::1]:443", 5},
        PartsCase{"CombinedBracketedIpv4", combined("[192.0.2.1]:80"), "192.0.2.1:80", 5},
        PartsCase{"CombinedUnbracketedIpv6", combined("2001:db8::1:443"), std::nullopt},
        PartsCase{"CombinedNoPort", combined("192.0.2.1"), std::nullopt},
        PartsCase{"CombinedEmptyPort", combined("[2001:db8::1]:"), std::nullopt},
        PartsCase{"CombinedNoHost", combined(":80"), std::nullopt},
        PartsCase{"CombinedHostName", combined("example.com:80"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A zone name that trims to nothing, or an empty world name, rejects the server.
TEST(MakePartitionServerTest, NamesMustNotBeBlank) {
  EXPECT_FALSE(makePartitionServer({"W", " \xC2\xA0", "192.0.2.1", "80", 1, "", ""}));
  EXPECT_FALSE(makePartitionServer({"", "Z", "192.0.2.1", "80", 1, "", ""}));
}

// Each field is trimmed and an empty zone takes the fallback P. Fields after the fifth are
// ignored. Commas split the same way as pipes. Four fields are the minimum, and a negative zone id
// is refused.
TEST(CompactServerTest, FieldRules) {
  EXPECT_EQ(parseCompactPartitionServer(" A | | 192.0.2.1 | 80 | 3 | extra ", "P"), (PartitionServer{"A", "P", "192.0.2.1:80", 3}));
  EXPECT_EQ(parseCompactPartitionServer("A|B|192.0.2.1|80", "P"), parseCompactPartitionServer("A,B,192.0.2.1,80", "P"));
  EXPECT_FALSE(parseCompactPartitionServer("A|B|192.0.2.1", "P"));
  EXPECT_FALSE(parseCompactPartitionServer("A|B|192.0.2.1|80|-1", "P"));
}

// Only server or srv prefixes with an optional single underscore and a decimal number count, alone
// or before a suffix. Zero, a minus sign, a double underscore and a number too large for int64
// give nothing. The list keys and the unnumbered server_ keys name no number.
TEST(ServerNumbersTest, KeysThatNameANumber) {
  const IniKeys keys = {{"server1", ""},       {"server1_addr", ""}, {"server_1_addr", ""}, {"srv2_port", ""},
                        {"srv_2_ip", ""},      {"server3_anything", ""}, {"server+4", ""}, {"servers", ""},
                        {"serverlist", ""},    {"server_list", ""},  {"server_port", ""},   {"server_zone_id", ""},
                        {"server0", ""},       {"srv-1", ""},        {"server__5", ""},     {"server99999999999999999999", ""}};
  EXPECT_EQ(partitionServerNumbers(keys), (std::set<int64_t>{1, 2, 3, 4}));
}

// Candidate keys are tried in the given order, not map order, skipping absent keys and empty
// values. When none has a value, the result is an empty string.
TEST(FirstMapValueTest, SkipsMissingAndEmpty) {
  EXPECT_EQ(firstMapValue({{"a", ""}, {"c", "3"}, {"b", "2"}}, {"x", "a", "b", "c"}), "2");
  EXPECT_EQ(firstMapValue({{"a", ""}}, {"a", "x"}), "");
}

// With error set, the check must fail with exactly that message. Otherwise it must return the
// servers unchanged.
struct ConfigCase {
  const char* name;
  Servers servers;
  std::optional<std::string> error;
};
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }


class ServerConfigTest : public testing::TestWithParam<ConfigCase> {};

// Every expected message names partition id s1.
TEST_P(ServerConfigTest, Checks) {
  const auto& c = GetParam();
  PartitionInfo partition;
  partition.Id = "s1";
  partition.Name = "一区";
  partition.Servers = c.servers;
  const auto result = parsePartitionServerConfig(partition);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, *c.error);
  } else {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.servers);
  }
}

// Items are numbered from 1. A blank zone or blank address counts as incomplete. An address
// without a port, or with extra colons, is quoted in the invalid-address message. The first
// failing entry ends the check, so the later empty entry in FirstFailureEnds is never reported.
INSTANTIATE_TEST_SUITE_P(
    Messages, ServerConfigTest,
    testing::Values(
        ConfigCase{"Empty", {}, "远程分区 s1 未配置有效服务器列表"},
        ConfigCase{"Valid", {{"A", "B", "192.0.2.1:80", 1}, {"C", "D", "[::1]:81", 2}}, std::nullopt},
        ConfigCase{"SecondIncomplete", {{"A", "B", "192.0.2.1:80", 1}, {"C", " ", "192.0.2.1:80", 2}}, "远程分区 s1 的服务器列表第 2 项不完整"},
        ConfigCase{"BlankAddress", {{"A", "B", "\xE3\x80\x80", 1}}, "远程分区 s1 的服务器列表第 1 项不完整"},
        ConfigCase{"NoPort", {{"A", "B", "192.0.2.1", 1}}, "远程分区 s1 的服务器地址无效: 192.0.2.1"},
        ConfigCase{"TooManyColons", {{"A", "B", "[::1]:80:81", 1}}, "远程分区 s1 的服务器地址无效: [::1]:80:81"},
        ConfigCase{"FirstFailureEnds", {{"A", "B", "bad", 1}, {"", "", "", 2}}, "远程分区 s1 的服务器地址无效: bad"}),
    [](const auto& info) { return std::string(info.param.name); });

// The only server in the file lacks an ip, so parsing gives an empty list. The check then reports
// that the partition has no valid servers instead of accepting it.
TEST(ServerConfigTest, PartitionFromFileWithOnlyInvalidServersIsRefused) {
  PartitionInfo partition;
  partition.Id = "s7";
  partition.Servers = parsePartitionServers({{"worldname", "W"}, {"port", "80"}}, "s7");
  const auto result = parsePartitionServerConfig(partition);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "远程分区 s7 未配置有效服务器列表");
}

}  // namespace
