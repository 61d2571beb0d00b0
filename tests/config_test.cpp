/*
 * Checks that NewApp decodes a JSON configuration all or nothing. Any document that is not an
 * object, or that has a member of the wrong kind, leaves every field empty, and defaults then fill
 * the local checksum file name, the executable name and the folder hints. Each expected Config
 * goes through withDefaults, so the table lists only what the document itself supplies. A second
 * test checks that GetConfig encodes six members back under their field names, defaults included.
 */
#include <gtest/gtest.h>

#include "app/app.h"

namespace {

// The folder hints the decoder is expected to supply when the document gives none or an empty
// list.
const std::vector<std::string> kDefaultHints = {"KestrixApps", "翊川游戏", "Yichuan Games", "LZTQ", "澜泽天穹"};

struct ConfigCase {
  const char* name;
  const char* document;
  Config expected;
};

// Applies the defaults only to fields that are empty after decoding. An absent member, null, []
// and "" all end up here, while "  " is not empty and so is kept as written.
Config withDefaults(Config c) {
  if (c.PatchLocalMd5FileName.empty()) c.PatchLocalMd5FileName = "version.txt";
  if (c.GameExeName.empty()) c.GameExeName = "lztqol.exe";
  if (c.GameDirHints.empty()) c.GameDirHints = kDefaultHints;
  return c;
}

class NewAppTest : public testing::TestWithParam<ConfigCase> {};

// NewApp only decodes, so a fresh App must also hold no chosen mirror, no version text and no game
// folder.
TEST_P(NewAppTest, DecodesAllOrNothingWithDefaults) {
  const auto& c = GetParam();
  const auto app = NewApp(c.document);
  EXPECT_EQ(app->cfg, withDefaults(c.expected));
  EXPECT_TRUE(app->selectedBaseUrl.empty());
  EXPECT_TRUE(app->versionContent.empty());
  EXPECT_TRUE(app->gameDirPath.empty());
}

// Configs are built positionally in the order EmbeddedUrl, PatchBaseUrl, PatchLocalMd5FileName,
// GameExeName, GameDirHints, Mirrors, VersionFileKeys. Each case name becomes the test name
// through the last lambda, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Documents, NewAppTest,
    testing::Values(
        ConfigCase{"NotJson", "not json {", {}},
        ConfigCase{"Empty", "", {}},
        ConfigCase{"JsonNull", "null", {}},
        ConfigCase{"Array", "[1,2]", {}},
        ConfigCase{"Full",
                   R"({"EmbeddedUrl":"http://w/","PatchBaseUrl":"http://m/files/","PatchLocalMd5FileName":"vrmt.txt",
                       "GameExeName":"g.exe","GameDirHints":["X"],"Mirrors":["http://a/","http://b/"]})",
                   {"http://w/", "http://m/files/", "vrmt.txt", "g.exe", {"X"}, {"http://a/", "http://b/"}}},
        ConfigCase{"HintsEmptyList", R"({"GameDirHints":[]})", {}},
        ConfigCase{"HintsNull", R"({"GameDirHints":null})", {}},
        ConfigCase{"ExeEmptyGetsDefault", R"({"GameExeName":""})", {}},
        ConfigCase{"ExeBlanksKept", R"({"GameExeName":"  "})", {"", "", "", "  ", {}, {}}},
        ConfigCase{"MirrorsAsTextDiscardsEverything", R"({"PatchBaseUrl":"http://m/","Mirrors":"http://a/"})", {}},
        ConfigCase{"WrongKindInsideListDiscardsEverything", R"({"EmbeddedUrl":"http://w/","GameDirHints":[1]})", {}},
        ConfigCase{"VersionFileKeys", R"({"VersionFileKeys":["a2V5"]})", {"", "", "", "", {}, {}, {"a2V5"}}},
        ConfigCase{"VersionFileKeysAsTextDiscardsEverything", R"({"EmbeddedUrl":"http://w/","VersionFileKeys":"a2V5"})", {}},
        ConfigCase{"UnknownMembersIgnored", R"({"Other":5,"EmbeddedUrl":"http://w/"})", {"http://w/", "", "", "", {}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected text fixes the key order as well as the values, and VersionFileKeys is not among
// the encoded members.
TEST(GetConfigTest, EncodesTheSixMembersByFieldName) {
  const auto app = NewApp(R"({"Mirrors":["http://a/"]})");
  const Json j = app->GetConfig();
  EXPECT_EQ(j.dump(),
            R"({"EmbeddedUrl":"","PatchBaseUrl":"","PatchLocalMd5FileName":"version.txt","GameExeName":"lztqol.exe",)"
            R"("GameDirHints":["KestrixApps","翊川游戏","Yichuan Games","LZTQ","澜泽天穹"],"Mirrors":["http://a/"]})");
}

}  // namespace
