/*
 * Pins down how version file text is read. parseIniSections splits it into sections, in first-seen
 * order, with lower-cased keys. parsePartitions turns every section except launcher and client
 * into a PartitionInfo, in file order. parseLauncherSection and parseClientSection pick out those
 * two sections, and parsePartitionPackages orders the numbered package keys together with their
 * md5 and sha256 partners. The table-driven cases run as gtest value parameters, each named after
 * its case. The partition record is also checked through its JSON form and against a large random
 * input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "app/remote/version_file.h"
#include "tests/support/record_printers.h"

namespace {

using Keys = IniKeys;

// One input text, with the section names in first-seen order and the key maps each section must
// end with; the name also serves as the gtest case name.
struct IniCase {
  const char* name;
  std::string text;
  std::vector<std::string> order;
  std::map<std::string, Keys> sections;
};
// gtest finds this overload by argument lookup and prints a failing parameter by its name alone,
// not its long text.
void PrintTo(const IniCase& c, std::ostream* out) { *out << c.name; }


class IniSectionsTest : public testing::TestWithParam<IniCase> {};

TEST_P(IniSectionsTest, Parses) {
  const auto& c = GetParam();
  // Order and maps are compared separately, so a repeated header must merge into its first slot
  // instead of appending a second entry to the order.
  const IniSections ini = parseIniSections(c.text);
  EXPECT_EQ(ini.order, c.order);
  EXPECT_EQ(ini.sections, c.sections);
}

// The cases fix these rules. A byte order mark is removed even after leading blanks, but blanks
// after it are not trimmed again. Everything after the first equals sign is the value. Section
// names keep their case while keys are lower-cased. A line that opens a bracket without closing it
// is a key line, so "]=x" gives the key "]". The lambda turns each name into the test suffix, so
// names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Syntax, IniSectionsTest,
    testing::Values(
        IniCase{"CrLfReadsAsLf", "[a]\r\nk=v\r\nx = y \r\n", {"a"}, {{"a", {{"k", "v"}, {"x", "y"}}}}},
        IniCase{"BomOnFirstLine", "\xEF\xBB\xBF[a]\nk=v", {"a"}, {{"a", {{"k", "v"}}}}},
        // The blanks after the mark are not trimmed again, so the header is not recognised and the
        // keys go to the section before.
        IniCase{"BomThenBlanksHidesHeader", "[a]\n\xEF\xBB\xBF  [launcher]\nver=1", {"a"}, {{"a", {{"ver", "1"}}}}},
        IniCase{"BomAfterBlanksIsRemoved", "  \xEF\xBB\xBF[a]\nk=v", {"a"}, {{"a", {{"k", "v"}}}}},
        IniCase{"UnicodeBlanksTrimmed", "\xC2\xA0[ a ]\xE3\x80\x80\n\xE3\x80\x80k\xC2\xA0=\xC2\xA0v\xE3\x80\x80", {"a"},
                {{"a", {{"k", "v"}}}}},
        IniCase{"KeyLowerCasedValueKept", "[a]\nVer = 1.2\nÄBC=Xy", {"a"}, {{"a", {{"ver", "1.2"}, {"äbc", "Xy"}}}}},
        IniCase{"ValueMayHoldEquals", "[a]\nurl=a=b", {"a"}, {{"a", {{"url", "a=b"}}}}},
        IniCase{"LeadingEqualsIgnored", "[a]\n=1.2\nnoequals", {"a"}, {{"a", {}}}},
        IniCase{"CommentsOnlyOnOwnLines", "[a]\n# c\n; c\nk=v ; not a comment", {"a"}, {{"a", {{"k", "v ; not a comment"}}}}},
        IniCase{"KeysBeforeFirstHeaderIgnored", "k=v\n[a]\n", {"a"}, {{"a", {}}}},
        IniCase{"EmptyNameOpensSectionWithoutKeys", "[a]\nk=v\n[ ]\nx=y", {"a", ""}, {{"a", {{"k", "v"}}}, {"", {}}}},
        IniCase{"RepeatedHeaderMerges", "[S1]\na=1\nb=1\n[x]\n[S1]\nb=2", {"S1", "x"}, {{"S1", {{"a", "1"}, {"b", "2"}}}, {"x", {}}}},
        IniCase{"CaseKeptInNames", "[S1]\n[s1]", {"S1", "s1"}, {{"S1", {}}, {"s1", {}}}},
        IniCase{"BracketsNotClosingAreKeyLines", "[a]\n[\n]=x\n[b=c", {"a"}, {{"a", {{"]", "x"}, {"[b", "c"}}}}},
        IniCase{"Empty", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Mixed-case keys such as Package2 and MD52 still pair with package1, since keys are lower-cased.
// The semicolon line is skipped, and s2 uses only unnumbered keys.
const char* const kExample = R"(
[launcher]
ver=2.1.0
md5=900150983cd24fb0d6963f7d28e17f72
package=launcher_2.1.0.zip

[client]
ver=1.0
md5=900150983cd24fb0d6963f7d28e17f72
package=client_full.zip

; the partitions, in the order the page lists them
[s1]
name=一区 新天地
exe=lztqol.exe
args=-a -b
ver=15
package1=s1_base.zip
md51=11111111111111111111111111111111
Package2=s1_patch15.zip
MD52=22222222222222222222222222222222
server1=龙腾|一区|192.0.2.10|7000|101

[s2]
package=s2_full.zip
md5=900150983cd24fb0d6963f7d28e17f72
)";

// server1 is split on the bar into world, zone, address and zone id, with host and port joined by
// a colon. Package and Md5 mirror the first listed package.
TEST(PartitionsTest, ReadsTheExampleFile) {
  const auto partitions = parsePartitions(kExample);
  ASSERT_EQ(partitions.size(), 2u);
  const PartitionInfo& s1 = partitions[0];
  EXPECT_EQ(s1.Id, "s1");
  EXPECT_EQ(s1.Name, "一区 新天地");
  EXPECT_EQ(s1.Exe, "lztqol.exe");
  EXPECT_EQ(s1.Args, "-a -b");
  EXPECT_EQ(s1.Ver, "15");
  EXPECT_EQ(s1.Packages, (std::vector<PartitionPackage>{{"s1_base.zip", "11111111111111111111111111111111"},
                                                         {"s1_patch15.zip", "22222222222222222222222222222222"}}));
  EXPECT_EQ(s1.Package, "s1_base.zip");
  EXPECT_EQ(s1.Md5, "11111111111111111111111111111111");
  EXPECT_EQ(s1.Servers, (std::vector<PartitionServer>{{"龙腾", "一区", "192.0.2.10:7000", 101}}));

  // A section with only unnumbered package and md5 keys takes its id as its name and gets one
  // package entry built from those two keys.
  EXPECT_EQ(partitions[1], (PartitionInfo{"s2", "s2", "", "", "900150983cd24fb0d6963f7d28e17f72", "s2_full.zip",
                                          {{"s2_full.zip", "900150983cd24fb0d6963f7d28e17f72"}}, "", {}}));

  // The launcher and client sections are read from the same text on their own, apart from the
  // partition list.
  const auto launcher = parseLauncherSection(kExample);
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->Ver, "2.1.0");
  EXPECT_EQ(launcher->Package, "launcher_2.1.0.zip");
  const auto client = parseClientSection(kExample);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Package, "client_full.zip");
  EXPECT_EQ(client->Ver, "1.0");
}

// Launcher and client are matched regardless of case, while an empty section name still yields a
// partition. A missing name key falls back to the id.
TEST(PartitionsTest, EverySectionButLauncherAndClientIsAPartitionInFileOrder) {
  const auto partitions = parsePartitions("[LAUNCHER]\nver=1\n[Client]\n[zz]\n[s9]\n[]\nname=x\n[aa]\nname=Named");
  std::vector<std::pair<std::string, std::string>> idsAndNames;
  for (const auto& p : partitions) idsAndNames.emplace_back(p.Id, p.Name);
  EXPECT_EQ(idsAndNames, (std::vector<std::pair<std::string, std::string>>{{"zz", "zz"}, {"s9", "s9"}, {"", ""}, {"aa", "Named"}}));
  // Without any keys a partition has empty fields, no packages and no servers.
  EXPECT_EQ(partitions[1], (PartitionInfo{"s9", "s9", "", "", "", "", {}, "", {}}));
}

// md5 alone is kept on the record even though no package entry is formed from it.
TEST(PartitionsTest, OnlyMd5GivesNoPackageButKeepsTheMd5) {
  const auto partitions = parsePartitions("[s1]\nmd5=abc");
  ASSERT_EQ(partitions.size(), 1u);
  EXPECT_TRUE(partitions[0].Packages.empty());
  EXPECT_EQ(partitions[0].Package, "");
  EXPECT_EQ(partitions[0].Md5, "abc");
}

// A launcher section counts only with a ver key, even an empty one, while a client section is
// returned with no keys at all. Each reader looks only at its own section, so the two sha256
// values do not leak across.
TEST(LauncherAndClientTest, SectionRules) {
  EXPECT_FALSE(parseLauncherSection("[launcher]\nmd5=x\npackage=p"));   // no ver key
  EXPECT_FALSE(parseLauncherSection("[s1]\nver=1"));
  EXPECT_FALSE(parseClientSection("[launcher]\nver=1"));
  const auto emptyVer = parseLauncherSection("[Launcher]\nver=");
  ASSERT_TRUE(emptyVer);
  EXPECT_EQ(emptyVer->Ver, "");
  const auto keyless = parseClientSection("[CLIENT]");
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->Ver + keyless->Md5 + keyless->Package + keyless->Sha256, "");
  const auto launcher = parseLauncherSection("[launcher]\nver=2\nSHA256 = AB12 \n[client]\nsha256=cd");
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->Sha256, "AB12");
  EXPECT_EQ(parseClientSection("[launcher]\nver=2\nSHA256 = AB12 \n[client]\nsha256=cd")->Sha256, "cd");
}

// The key map of one partition section, and the package list parsePartitionPackages must derive
// from it.
struct PackagesCase {
  const char* name;
  Keys keys;
  std::vector<PartitionPackage> expected;
};
void PrintTo(const PackagesCase& c, std::ostream* out) { *out << c.name; }


class PackagesTest : public testing::TestWithParam<PackagesCase> {};

TEST_P(PackagesTest, Lists) { EXPECT_EQ(parsePartitionPackages(GetParam().keys), GetParam().expected); }

// The number after "package" must be a positive integer that fits, and it may carry a sign. The
// md5 or sha256 partner is looked up under the plain number, so package01 pairs with md51, and
// package2 beats package02. The unnumbered package comes first unless package1 is given and not
// blank; in that case the unnumbered hash keys are ignored too. Values are trimmed and blank ones
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Keys, PackagesTest,
    testing::Values(
        PackagesCase{"EmptyPackage1FallsBackToUnnumbered", {{"package1", ""}, {"package", "a.zip"}, {"md5", "m"}}, {{"a.zip", "m"}}},
        PackagesCase{"Package1HidesUnnumbered", {{"package", "a.zip"}, {"package1", "b.zip"}}, {{"b.zip", ""}}},
        PackagesCase{"NumericOrderAndZeroOrNegativeSkipped",
                     {{"package10", "j.zip"}, {"package3", "c.zip"}, {"package1", "a.zip"}, {"package0", "z.zip"}, {"package-1", "z.zip"}},
                     {{"a.zip", ""}, {"c.zip", ""}, {"j.zip", ""}}},
        PackagesCase{"UnnumberedFirstThenOthers", {{"package", "a.zip"}, {"package2", "b.zip"}, {"md5", "m"}, {"md52", "n"}},
                     {{"a.zip", "m"}, {"b.zip", "n"}}},
        PackagesCase{"LeadingZeroPairsWithPlainMd5", {{"package01", "a.zip"}, {"md51", "one"}, {"md501", "zero-one"}}, {{"a.zip", "one"}}},
        PackagesCase{"SignedNumberAccepted", {{"package+2", "b.zip"}, {"md52", "m"}}, {{"b.zip", "m"}}},
        PackagesCase{"PlainKeyWinsOverLeadingZero", {{"package02", "x.zip"}, {"package2", "b.zip"}}, {{"b.zip", ""}}},
        PackagesCase{"OtherNotationsSkipped",
                     {{"packages", "a.zip;b.zip"}, {"package_2", "b.zip"}, {"package 2", "b.zip"}, {"package2x", "c.zip"},
                      {"package99999999999999999999", "big.zip"}},
                     {}},
        PackagesCase{"BlankValuesSkippedAndValuesTrimmed", {{"package2", " "}, {"package3", " c.zip "}, {"md53", " m "}}, {{"c.zip", "m"}}},
        PackagesCase{"Sha256PairsLikeMd5",
                     {{"package", "a.zip"}, {"md5", "m"}, {"sha256", "s"}, {"package2", "b.zip"}, {"sha2562", " t "},
                      {"package3", "c.zip"}, {"sha2564", "not c"}},
                     {{"a.zip", "m", "s"}, {"b.zip", "", "t"}, {"c.zip", "", ""}}},
        PackagesCase{"Sha256OfPackage1IsSha2561", {{"package1", "a.zip"}, {"sha256", "unnumbered"}, {"sha2561", "one"}}, {{"a.zip", "", "one"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty server list is written as null while packages is always an array. A server built from
// worldname, ip and port takes the section id as its zone name and 1 as its zone id.
TEST(PartitionJsonTest, PackagesNeverAbsentAndServersNullWhenEmpty) {
  const auto partitions = parsePartitions("[s1]\nname=一区\n[s2]\nworldname=W\nip=192.0.2.1\nport=80");
  ASSERT_EQ(partitions.size(), 2u);
  EXPECT_EQ(Json(partitions[0]).dump(),
            R"({"id":"s1","name":"一区","exe":"","args":"","md5":"","package":"","packages":[],"ver":"","servers":null})");
  EXPECT_EQ(Json(partitions[1]).dump(),
            R"({"id":"s2","name":"s2","exe":"","args":"","md5":"","package":"","packages":[],"ver":"",)"
            R"("servers":[{"worldname":"W","zonename":"s2","addr":"192.0.2.1:80","zoneid":1}]})");
  // The page hands such an object back; it reads to the same record.
  EXPECT_EQ(Json(partitions[1]).get<PartitionInfo>(), partitions[1]);
}

// Four MiB mixing the syntax characters with random bytes must parse without failing, and at least
// one partition must come out of it.
TEST(GarbageTest, LargeRandomInputParsesWithoutFailing) {
  std::mt19937 random(7);
  const std::string alphabet = "[]=;#\n\r \t\xEF\xBB\xBF\xC2\xA0serverpackagemd5_0123456789|,.:";
  std::string text(4 << 20, '\0');
  // About one character in three is a random byte; the rest are drawn from the syntax alphabet.
  for (char& c : text) c = random() % 3 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
  const auto partitions = parsePartitions(text);
  EXPECT_FALSE(partitions.empty());
  parseLauncherSection(text);
  parseClientSection(text);
}

}  // namespace
