/*
 * Tests the records the launcher keeps about what is installed: a key=value record of its own
 * version and checksum, and a JSON record of each partition's checksum, version and packages. The
 * parse and text functions are checked directly, and the read and write functions through a
 * temporary folder. The decision about which packages to download is checked with a parameterised
 * table that pairs a recorded state with a remote partition. A missing or damaged record reads as
 * empty instead of as an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/updates/local_state.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string fileContent(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Masks with 0777, keeping only the permission bits; if stat fails, the zeroed struct gives 0.
unsigned permissions(const fs::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// One record text with two expected readings, parsed and displayed, which differ on spaces and
// repeated keys.
struct LauncherRecordCase {
  const char* label;
  std::string text;
  LocalLauncherState recorded;  // what readLocalLauncherState gives
  std::string displayed;        // what GetVersion gives
};

TEST(LauncherRecordTest, ReadersAcceptOtherLayouts) {
  // Keys match without regard to case, and CRLF is accepted. The parsed reading trims each line's
  // ends (U+3000 included) but keeps a space just after '=', and takes the last of repeated keys.
  // The displayed version trims the value and keeps the first. Only keys named exactly ver or md5
  // count.
  const LauncherRecordCase cases[] = {
      {"AsWritten", "ver=1.0.3\nmd5=abc\n", {"1.0.3", "abc"}, "1.0.3"},
      {"CaseAndCrLf", "VER=1.2\r\nMd5=ABC\r\n", {"1.2", "ABC"}, "1.2"},
      {"BlankAfterEquals", "ver= 1.2\n", {" 1.2", ""}, "1.2"},
      {"TwoVersions", "ver=1\nver=2\n", {"2", ""}, "1"},
      {"IndentedAndNoFinalLf", "  ver=7  \n\tmd5=e\u3000", {"7", "e"}, "7"},
      {"EmptyValues", "ver=\nmd5=\n", {"", ""}, ""},
      {"OtherLines", "# launcher\nversion=9\nmd5sum=x\n", {"", ""}, ""},
      {"Empty", "", {"", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parseLauncherState(c.text), c.recorded);
    EXPECT_EQ(displayedLauncherVersion(c.text), c.displayed);
  }
}

TEST(LauncherRecordTest, WrittenAsTwoLfEndedLinesAndReadBack) {
  TempDir dir;
  auto app = NewApp("{}");
  // GetVersion reads the record from whatever folder this lambda returns, so both readers see the
  // temporary folder.
  app->launcherDirectory = [&] { return dir.str(); };
  // Before any write there is no record file: both fields are empty, and so is the displayed
  // version.
  EXPECT_EQ(readLocalLauncherState(dir.path()), (LocalLauncherState{"", ""}));
  EXPECT_EQ(app->GetVersion(), "");

  writeLocalLauncherState(dir.path(), "2.0", "ABCDEF");
  // The record is written as exactly two LF-ended lines, with mode 0644.
  EXPECT_EQ(fileContent(dir.path() / "launcher_version.txt"), "ver=2.0\nmd5=ABCDEF\n");
  EXPECT_EQ(permissions(dir.path() / "launcher_version.txt"), 0644u);
  EXPECT_EQ(readLocalLauncherState(dir.path()), (LocalLauncherState{"2.0", "ABCDEF"}));
  EXPECT_EQ(app->GetVersion(), "2.0");

  // Empty values still write both keys.
  writeLocalLauncherState(dir.path(), "", "");
  EXPECT_EQ(fileContent(dir.path() / "launcher_version.txt"), "ver=\nmd5=\n");

  // A folder that cannot take the record: nothing is reported and nothing breaks.
  writeLocalLauncherState(dir.path() / "missing", "1", "2");
  // The write does not create the folder.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(PartitionRecordsTest, TextHasTheFixedLayout) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  LocalPartitionStates states;
  // Package names come out sorted (s1_base before s1_patch15, though inserted second). Members
  // keep the fixed order md5, ver, packages, with a two-space indent.
  states["s1"] = {md5, "15", {{"s1_patch15.zip", md5}, {"s1_base.zip", md5}}};
  EXPECT_EQ(localPartitionStatesText(states),
            "{\n"
            "  \"s1\": {\n"
            "    \"md5\": \"900150983cd24fb0d6963f7d28e17f72\",\n"
            "    \"ver\": \"15\",\n"
            "    \"packages\": {\n"
            "      \"s1_base.zip\": \"900150983cd24fb0d6963f7d28e17f72\",\n"
            "      \"s1_patch15.zip\": \"900150983cd24fb0d6963f7d28e17f72\"\n"
            "    }\n"
            "  }\n"
            "}");

  // Empty fields are left out and an empty entry prints as {}, but a package with an empty
  // checksum keeps its member. Names sort bytewise, so "B" comes before "a" and "b".
  LocalPartitionStates sparse;
  sparse["b"] = {"", "3", {}};
  sparse["B"] = {};
  sparse["a"] = {"", "", {{"p.zip", ""}}};
  EXPECT_EQ(localPartitionStatesText(sparse),
            "{\n"
            "  \"B\": {},\n"
            "  \"a\": {\n"
            "    \"packages\": {\n"
            "      \"p.zip\": \"\"\n"
            "    }\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"ver\": \"3\"\n"
            "  }\n"
            "}");
  // No partitions at all prints as {} with no newline.
  EXPECT_EQ(localPartitionStatesText({}), "{}");
}

TEST(PartitionRecordsTest, EveryWrittenFileReadsBackUnchanged) {
  TempDir dir;
  LocalPartitionStates states;
  // Quotes, angle brackets, backslashes, a newline, U+2028, non-ASCII text and control bytes in
  // names and values must survive the JSON escaping and read back equal.
  states["分区<1>&\"x\""] = {"ABC", "1.0\u2028", {{"补丁/p1.zip", "abc"}, {"z\\q\n.zip", "def"}, {"é.zip", "0"}}};
  states["s2"] = {"m", "", {}};
  states["\x7f control \x01"] = {"", "v", {}};
  ASSERT_TRUE(writeLocalPartitionStates(dir.path(), states));
  EXPECT_EQ(permissions(dir.path() / "partitions_local.json"), 0644u);
  EXPECT_EQ(readLocalPartitionStates(dir.path()), states);
  // The write goes through a temporary file; afterwards only partitions_local.json is left in the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file left";

  // Replacing works, and a folder that is missing is an error.
  states.erase("s2");
  ASSERT_TRUE(writeLocalPartitionStates(dir.path(), states));
  EXPECT_EQ(readLocalPartitionStates(dir.path()), states);
  // Unlike the launcher record, a failed partition write is reported by returning false.
  EXPECT_FALSE(writeLocalPartitionStates(dir.path() / "missing", states));
}

TEST(PartitionRecordsTest, NamesThatAreNotUtf8ReadBackAsTheirBytes) {
  const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文 in GBK
  LocalPartitionStates states;
  // Bytes that are not valid UTF-8 must round-trip unchanged, as must a NUL byte kept by the
  // explicit length 2.
  states["s" + gbk] = {"\xFF", "\xC0\xAF", {{gbk + ".zip", "abc"}, {gbk + "2.zip", "abc"}, {std::string("\0a", 2), "x"}}};
  states["\xE4\xB8\x80"] = {"", "", {{"\xD6\xD0\xCE\xC4 \xE4\xB8\x80.zip", "m"}}};
  const std::string text = localPartitionStatesText(states);
  EXPECT_EQ(parseLocalPartitionStates(text), states) << text;
  // EF BF BD is U+FFFD in UTF-8; none may appear, which shows invalid bytes are not replaced.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character: " << text;
  EXPECT_NE(text.find("\n  \"\xE4\xB8\x80\": {\n"), std::string::npos) << "a UTF-8 name keeps its plain form: " << text;

  // Two names that differ only in bytes that are not UTF-8 stay two members.
  const auto twoKeys = parseLocalPartitionStates(localPartitionStatesText({{"a", {"", "", {{"\xFE.zip", "1"}, {"\xFF.zip", "2"}}}}}));
  EXPECT_EQ(twoKeys.at("a").Packages.size(), 2u);
}

TEST(PartitionRecordsTest, DamagedOrMissingFilesReadAsNothingInstalled) {
  const std::pair<const char*, const char*> damaged[] = {
      {"Null", "null"},
      {"Empty", ""},
      {"NotJson", "{\"s1\": {\"md5\": \"a\""},
      {"PackagesList", R"({"s1": {"md5": "a", "packages": ["a.zip"]}})"},
      {"Md5Number", R"({"s1": {"md5": 5}, "s2": {"md5": "b"}})"},
      {"PackageValueNumber", R"({"s1": {"packages": {"a.zip": 1}}})"},
      {"TopLevelList", R"([{"md5": "a"}])"},
      {"PartitionText", R"({"s1": "abc"})"},
  };
  // A wrong type anywhere discards the whole file, even a well-formed sibling like s2 in
  // Md5Number.
  for (const auto& [label, text] : damaged) EXPECT_TRUE(parseLocalPartitionStates(text).empty()) << label;

  TempDir dir;
  // An empty folder, with no record file, also reads as empty.
  EXPECT_TRUE(readLocalPartitionStates(dir.path()).empty());
}

TEST(PartitionRecordsTest, UnknownMembersAndNullsAreIgnored) {
  const auto states = parseLocalPartitionStates(
      R"({"s1": {"md5": "M", "extra": [1, 2], "ver": null, "packages": {"a.zip": "A"}}, "s2": null, "s3": {"packages": null}})");
  LocalPartitionStates expected;
  expected["s1"] = {"M", "", {{"a.zip", "A"}}};
  expected["s2"] = {};
  expected["s3"] = {};
  EXPECT_EQ(states, expected);
}

// One row: the recorded local state, the remote partition, the packages expected to need
// downloading in order, or else the expected error message.
struct DecisionCase {
  const char* label;
  localPartitionState recorded;
  PartitionInfo partition;
  std::vector<std::string> needed;  // package names, in order
  std::string error;
};

// Builds remote partition s1 at version 15. md5 and package describe the partition's single
// package, which is used when packages is empty.
PartitionInfo withPackages(std::vector<PartitionPackage> packages, std::string md5 = "", std::string package = "") {
  PartitionInfo partition;
  partition.Id = "s1";
  partition.Ver = "15";
  partition.Md5 = std::move(md5);
  partition.Package = std::move(package);
  partition.Packages = std::move(packages);
  return partition;
}

class PackageDecisionTest : public testing::TestWithParam<DecisionCase> {};

TEST_P(PackageDecisionTest, ComparesRecordedChecksums) {
  const DecisionCase& c = GetParam();
  // Gives either the packages to fetch or an error carrying a message.
  const auto decided = partitionPackagesNeedingUpdate(c.recorded, c.partition);
  if (!c.error.empty()) {
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().message, c.error);
    return;
  }
  ASSERT_TRUE(decided) << decided.error().message;
  std::vector<std::string> names;
  for (const auto& p : *decided) names.push_back(p.Package);
  EXPECT_EQ(names, c.needed);
  // Each returned package carries its remote checksum.
  for (const auto& p : *decided) EXPECT_FALSE(p.Md5.empty()) << "each package keeps its checksum";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageDecisionTest,
    testing::Values(
        DecisionCase{"NothingRecorded", {}, withPackages({{"a.zip", "A"}, {"", ""}, {"b.zip", "B"}}), {"a.zip", "b.zip"}, ""},
        DecisionCase{"RecordedIgnoringCase", {"", "", {{"a.zip", "ABC"}}}, withPackages({{"a.zip", "abc"}}), {}, ""},
        DecisionCase{"PartitionMd5CoversOnlyTheFirst", {"M", "", {}}, withPackages({{"a.zip", "m"}, {"b.zip", "M"}}), {"b.zip"}, ""},
        DecisionCase{"EmptyRecordedPackageFallsBackToPartitionMd5",
                     {"M", "", {{"a.zip", ""}}}, withPackages({{"a.zip", "M"}}), {}, ""},
        DecisionCase{"ChangedChecksum", {"", "", {{"a.zip", "A"}, {"b.zip", "B"}}},
                     withPackages({{"a.zip", "A"}, {"b.zip", "B2"}}), {"b.zip"}, ""},
        DecisionCase{"MissingMd5FailsEvenWhenOthersAreNeeded", {}, withPackages({{"a.zip", "A"}, {"b.zip", ""}}), {},
                     "更新包 b.zip 未配置 md5"},
        DecisionCase{"NamelessFirstCandidateTakesTheFallback", {"M", "", {}}, withPackages({{"", ""}, {"b.zip", "M"}}),
                     {"b.zip"}, ""},
        DecisionCase{"SinglePackageFromThePartition", {}, withPackages({}, "P", "whole.zip"), {"whole.zip"}, ""},
        DecisionCase{"SinglePackageRecordedByPartitionMd5", {"p", "", {}}, withPackages({}, "P", "whole.zip"), {}, ""},
        DecisionCase{"SinglePackageWithoutMd5", {}, withPackages({}, "", "whole.zip"), {}, "更新包 whole.zip 未配置 md5"},
        DecisionCase{"PackagesListWinsOverPartitionPackage", {}, withPackages({{"a.zip", "A"}}, "P", "whole.zip"),
                     {"a.zip"}, ""},
        DecisionCase{"NoPackagesAtAll", {"M", "1", {}}, withPackages({}, "M"), {}, ""},
        DecisionCase{"VersionChangeAloneNeedsNothing", {"", "14", {{"a.zip", "A"}}}, withPackages({{"a.zip", "A"}}), {},
                     ""}),
    [](const auto& instance) { return std::string(instance.param.label); });

}  // namespace
