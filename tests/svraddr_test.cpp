/*
 * Tests the svraddr file routines and App::syncPartitionServerAddr. Writing must give exact GBK
 * bytes with CRLF lines and mode 0644, must leave the old file untouched on failure, and must
 * leave no .svraddr- temporary files. Parsing picks valid blocks out of loosely laid-out text and
 * skips incomplete ones, and reading accepts UTF-8 or GBK. Syncing rewrites the file only when its
 * servers differ, in order, from the partition's.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "app/app.h"
#include "app/svraddr/svraddr.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/record_printers.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Servers = std::vector<PartitionServer>;

// One IPv4 and one bracketed IPv6 address, so both forms are written and read back.
const Servers kTwoServers = {{"龙腾", "一区", "192.0.2.10:7000", 101}, {"凤舞", "一区", "[2001:db8::2]:7000", 2}};

// The file for kTwoServers, byte for byte before encoding.
const std::string kTwoServersText =
    "diraddr = \r\n"
    "{\r\n"
    "    {\r\n"
    "        worldname=\"龙腾\",\r\n"
    "        zonename = \"一区\",\r\n"
    "        addr = { \"192.0.2.10:7000\" },\r\n"
    "        zoneid = 101,\r\n"
    "    },\r\n"
    "    {\r\n"
    "        worldname=\"凤舞\",\r\n"
    "        zonename = \"一区\",\r\n"
    "        addr = { \"[2001:db8::2]:7000\" },\r\n"
    "        zoneid = 2,\r\n"
    "    },\r\n"
    "}\r\n";

// value() throws if the text has no GBK form, failing the test at once.
std::string gbk(const std::string& utf8) { return encodeGbk(utf8).value(); }

// Names starting with .svraddr- are taken as the writer's leftovers; each test expects none.
std::vector<std::string> tempFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".svraddr-")) names.push_back(name);
  }
  return names;
}

TEST(SvrAddrWriteTest, ExactBytesInGbkWithMode0644) {
  TempDir dir;
  const fs::path path = dir.path() / "svraddr.txt";
  ASSERT_TRUE(writeSvrAddrFile(path, kTwoServers));
  const std::string bytes = readWholeFile(path).value();
  EXPECT_EQ(bytes, gbk(kTwoServersText));
  EXPECT_NE(bytes.find("\xC1\xFA\xCC\xDA"), std::string::npos);  // 龙腾 in GBK
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
  // Reading the written file must give back the same servers, so writing and parsing agree.
  EXPECT_EQ(readSvrAddrFile(path).value(), kTwoServers);
}

TEST(SvrAddrWriteTest, Refusals) {
  TempDir dir;
  const fs::path path = dir.write("svraddr.txt", "old");
  // An empty list is refused before the target is touched.
  EXPECT_EQ(writeSvrAddrFile(path, {}).error().message, "服务器列表为空");

  const auto unmappable = writeSvrAddrFile(path, {{"W", "区\xF0\x9F\x98\x80", "192.0.2.1:80", 1}});
  ASSERT_FALSE(unmappable);
  // The name holds a character with no GBK code, so encoding fails and the old content must
  // survive.
  EXPECT_TRUE(unmappable.error().message.starts_with("服务器名称无法转换为 GBK: ")) << unmappable.error().message;
  EXPECT_EQ(readWholeFile(path).value(), "old");

  // A folder in the target's place cannot be replaced: the rename fails and so does the removal.
  fs::create_directory(dir.path() / "taken");
  // Checked below: the failed write must not remove the folder's contents.
  fs::path inside = dir.write("taken/keep", "x");
  const auto blocked = writeSvrAddrFile(dir.path() / "taken", kTwoServers);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("rename ")) << blocked.error().message;
  EXPECT_TRUE(fs::exists(inside));

  const auto missingFolder = writeSvrAddrFile(dir.path() / "no" / "svraddr.txt", kTwoServers);
  EXPECT_FALSE(missingFolder);
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST(SvrAddrWriteTest, EmptyFolderTakesThePlaceOfTheTarget) {
  TempDir dir;
  fs::create_directory(dir.path() / "svraddr.txt");
  ASSERT_TRUE(writeSvrAddrFile(dir.path() / "svraddr.txt", kTwoServers));
  EXPECT_EQ(readWholeFile(dir.path() / "svraddr.txt").value(), gbk(kTwoServersText));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST(EscapeTest, BackslashesFirstThenQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(plain)", R"(plain)"}, {R"(a"b)", R"(a\"b)"}, {R"(a\b)", R"(a\\b)"}, {R"(\")", R"(\\\")"}, {"", ""}};
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(escapeSvrAddrString(raw), escaped);
}

TEST(SvrAddrParseTest, Blocks) {
  struct Case {
    const char* name;
    std::string text;
    Servers expected;
  };
  // OtherLayout shows that comments and stray text between blocks are ignored, that only the first
  // address counts, that the IPv6 address is lowercased and its port loses the leading zero, and
  // that zone id 0 is kept. In BlockEndsAtFirstZoneId a zoneid closes its block, so the first
  // block, lacking zonename and addr, is skipped without swallowing the second. A zone id past the
  // integer range is skipped rather than read.
  const Case cases[] = {
      {"OwnOutput", kTwoServersText, kTwoServers},
      {"OtherLayout",
       "-- hand written\ndiraddr={ {worldname = \"A\" , zonename=\"B\", addr={\"192.0.2.1:80\"}, zoneid=3}\n"
       "junk { worldname=\"C\"\n\n zonename = \"D\"\n addr = { \"[2001:DB8::1]:0081\", \"x\" }\n zoneid = 0 }}",
       {{"A", "B", "192.0.2.1:80", 3}, {"C", "D", "[2001:db8::1]:81", 0}}},
      {"EscapedNames", R"({ worldname="a\"b\\c", zonename = "\\\\", addr = { "192.0.2.1:80" }, zoneid = 1, })",
       {{"a\"b\\c", "\\\\", "192.0.2.1:80", 1}}},
      {"NamesTrimmed", R"({ worldname=" A ", zonename = " B", addr = { " 192.0.2.1:80 " }, zoneid = 7 })",
       {{"A", "B", "192.0.2.1:80", 7}}},
      {"NegativeZoneSkipped", R"({ worldname="A", zonename = "B", addr = { "192.0.2.1:80" }, zoneid = -1, })", {}},
      {"HostNameSkipped", R"({ worldname="A", zonename = "B", addr = { "example.com:80" }, zoneid = 1, })", {}},
      {"MissingZoneNameSkipped", R"({ worldname="A", addr = { "192.0.2.1:80" }, zoneid = 1, })", {}},
      {"EmptyWorldNameSkipped", R"({ worldname="", zonename = "B", addr = { "192.0.2.1:80" }, zoneid = 1, })", {}},
      {"BlockEndsAtFirstZoneId",
       R"({ worldname="A", zoneid = 1 } { worldname="C", zonename = "D", addr = { "192.0.2.1:80" }, zoneid = 2 })",
       {{"C", "D", "192.0.2.1:80", 2}}},
      {"HugeZoneIdSkipped", R"({ worldname="A", zonename = "B", addr = { "192.0.2.1:80" }, zoneid = 99999999999999999999 })", {}},
      {"NoBlocks", "diraddr = {}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSvrAddrText(c.text), c.expected) << c.name;
}

TEST(SvrAddrReadTest, HandWrittenUtf8AndGbkFilesReadAlike) {
  const std::string text =
      "diraddr =\n{\n  {\n    worldname=\"龙腾\",\n    zonename = \"一区\",\n    addr = { \"192.0.2.10:7000\" },\n"
      "    zoneid = 101,\n  },\n}\n";
  TempDir dir;
  const Servers expected = {{"龙腾", "一区", "192.0.2.10:7000", 101}};
  EXPECT_EQ(readSvrAddrFile(dir.write("utf8.txt", text)).value(), expected);
  EXPECT_EQ(readSvrAddrFile(dir.write("gbk.txt", gbk(text))).value(), expected);
  // A missing file is not an error: it reads as an empty list.
  EXPECT_EQ(readSvrAddrFile(dir.path() / "missing.txt").value(), Servers{});
}

TEST(SvrAddrReadTest, Decoding) {
  // "淺" in GBK ends in a backslash byte: read as raw bytes it would escape the closing quote.
  ASSERT_EQ(gbk("淺"), "\x9C\x5C");
  EXPECT_EQ(decodeSvrAddrText(gbk("淺")), "淺");
  EXPECT_EQ(decodeSvrAddrText("ascii"), "ascii");
  EXPECT_EQ(decodeSvrAddrText("\xE9\xBE\x99"), "龙");      // valid UTF-8 is never taken as GBK
  EXPECT_EQ(decodeSvrAddrText("a\x81\x20z"), "a\x81\x20z");  // neither UTF-8 nor GBK: raw
  const std::string gbkFile = gbk("{ worldname=\"淺\", zonename = \"区\", addr = { \"192.0.2.1:80\" }, zoneid = 1 }");
  EXPECT_EQ(parseSvrAddrText(decodeSvrAddrText(gbkFile)), (Servers{{"淺", "区", "192.0.2.1:80", 1}}));
  // Raw bytes still read: the names keep their bytes.
  const std::string raw = "{ worldname=\"\xFF\", zonename = \"\x81\", addr = { \"192.0.2.1:80\" }, zoneid = 1 }";
  EXPECT_EQ(parseSvrAddrText(decodeSvrAddrText(raw)), (Servers{{"\xFF", "\x81", "192.0.2.1:80", 1}}));
}

TEST(SvrAddrCompareTest, TrimmedFieldsInOrder) {
  const Servers a = {{"A", "B", "192.0.2.1:80", 1}, {"C", "D", "192.0.2.2:80", 2}};
  // Spaces around each field, and the bytes after "A", are trimmed before comparing; zone ids,
  // case and order must match exactly, as the cases that follow show.
  EXPECT_TRUE(partitionServersEqual(a, {{" A\xE3\x80\x80", "B ", " 192.0.2.1:80", 1}, {"C", "D", "192.0.2.2:80", 2}}));
  EXPECT_FALSE(partitionServersEqual(a, {a[1], a[0]}));
  EXPECT_FALSE(partitionServersEqual(a, {a[0]}));
  EXPECT_FALSE(partitionServersEqual(a, {a[0], {"C", "D", "192.0.2.2:80", 3}}));
  EXPECT_FALSE(partitionServersEqual(a, {a[0], {"c", "D", "192.0.2.2:80", 2}}));
  EXPECT_TRUE(partitionServersEqual({}, {}));
}

TEST(SvrAddrParseTest, LargeGarbageReadsQuickly) {
  std::mt19937 random(11);
  const std::string alphabet = "{}=\",\\ \n worldname zonename addr zoneid 0123456789-.:[]";
  // Three MiB of text, about a quarter of it random bytes and the rest tokens of the format, with
  // a fixed seed so the input is the same on each run.
  std::string text(3 << 20, '\0');
  for (char& c : text) c = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
  text += R"({ worldname="A", zonename = "B", addr = { "192.0.2.1:80" }, zoneid = 1 })";
  const auto servers = parseSvrAddrText(decodeSvrAddrText(text));
  // The valid block after the garbage must still be found as the last server.
  ASSERT_FALSE(servers.empty());
  EXPECT_EQ(servers.back(), (PartitionServer{"A", "B", "192.0.2.1:80", 1}));
}

class SyncTest : public testing::Test {
 protected:
  // The launcher directory points at the temporary folder, so the sync reads and writes
  // svraddr.txt there.
  SyncTest() : app(Config{}) { app.launcherDirectory = [this] { return dir.str(); }; }

  PartitionInfo partition(Servers servers) {
    PartitionInfo p;
    p.Id = "s1";
    p.Name = "一区";
    p.Servers = std::move(servers);
    return p;
  }
  fs::path file() const { return dir.path() / "svraddr.txt"; }
  std::string content() const {
    auto bytes = readWholeFile(file());
    // A missing or unreadable file shows as <missing> in comparisons instead of failing the
    // helper.
    return bytes ? *bytes : "<missing>";
  }

  TempDir dir;
  App app;
};

TEST_F(SyncTest, CreatesTheFileThenLeavesItWhileTheServersMatch) {
  ASSERT_TRUE(app.syncPartitionServerAddr(partition(kTwoServers)));
  EXPECT_EQ(content(), gbk(kTwoServersText));

  // Same servers in another layout, LF line ends and text between the blocks: left as it is.
  const std::string handWritten = gbk(
      "diraddr = {\n-- note\n{ worldname=\"龙腾\", zonename=\"一区\", addr={\"192.0.2.10:7000\"}, zoneid=101 }\n"
      "extra\n{worldname=\"凤舞\"\nzonename=\"一区\"\naddr={\"[2001:DB8::2]:7000\"}\nzoneid=2,}\n}\n");
  dir.write("svraddr.txt", handWritten);
  ASSERT_TRUE(app.syncPartitionServerAddr(partition(kTwoServers)));
  EXPECT_EQ(content(), handWritten);

  // The same servers in another order count as different, so the file is rewritten.
  ASSERT_TRUE(app.syncPartitionServerAddr(partition({kTwoServers[1], kTwoServers[0]})));
  EXPECT_EQ(readSvrAddrFile(file()).value(), (Servers{kTwoServers[1], kTwoServers[0]}));
  EXPECT_TRUE(tempFiles(dir.path()).empty());
}

TEST_F(SyncTest, EscapedNamesRoundTrip) {
  const Servers servers = {{R"(a"b\c)", R"(\")", "192.0.2.1:80", 0}};
  ASSERT_TRUE(app.syncPartitionServerAddr(partition(servers)));
  // The names are escaped on disk and unescaped again on reading.
  EXPECT_NE(content().find(R"(worldname="a\"b\\c",)"), std::string::npos) << content();
  EXPECT_EQ(readSvrAddrFile(file()).value(), servers);

  // Equal now, so the next launch does not rewrite it.
  const std::string marked = content() + "-- untouched\r\n";
  dir.write("svraddr.txt", marked);
  ASSERT_TRUE(app.syncPartitionServerAddr(partition(servers)));
  EXPECT_EQ(content(), marked);
}

TEST_F(SyncTest, FileWithoutValidBlocksIsRewritten) {
  // Its only block has a host name and a negative zone, so it yields no servers and the file is
  // replaced.
  dir.write("svraddr.txt", R"({ worldname="A", zonename = "B", addr = { "host.example:80" }, zoneid = -2 })");
  ASSERT_TRUE(app.syncPartitionServerAddr(partition(kTwoServers)));
  EXPECT_EQ(content(), gbk(kTwoServersText));
}

TEST_F(SyncTest, FailuresLeaveTheFileAsItWas) {
  dir.write("svraddr.txt", "old");
  const auto unmappable = app.syncPartitionServerAddr(partition({{"W", "\xF0\x9F\x98\x80", "192.0.2.1:80", 1}}));
  ASSERT_FALSE(unmappable);
  // The writer's message gets the file name in front, and the character's code point appears in
  // it.
  EXPECT_EQ(unmappable.error().message, "写入 svraddr.txt 失败: 服务器名称无法转换为 GBK: character U+1F600 has no GBK code");
  EXPECT_EQ(content(), "old");
  EXPECT_TRUE(tempFiles(dir.path()).empty());

  // An empty list and an address without a port are refused before anything is written.
  const auto noServers = app.syncPartitionServerAddr(partition({}));
  ASSERT_FALSE(noServers);
  EXPECT_EQ(noServers.error().message, "远程分区 s1 未配置有效服务器列表");
  const auto badAddr = app.syncPartitionServerAddr(partition({{"W", "Z", "192.0.2.1", 1}}));
  EXPECT_EQ(badAddr.error().message, "远程分区 s1 的服务器地址无效: 192.0.2.1");
  EXPECT_EQ(content(), "old");

  fs::remove(file());
  // A folder in the file's place cannot be read, so the sync fails at the read step.
  fs::create_directory(file());
  const auto unreadable = app.syncPartitionServerAddr(partition(kTwoServers));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("读取本地 svraddr.txt 失败: ")) << unreadable.error().message;
}

}  // namespace
