/*
 * Tests how App finds and records the game folder. IsGameReady and requireGameReady look for
 * objects1.pkg to objects5.pkg as files under the launcher directory's package folder.
 * isValidGameDir requires a file named by GameExeName. SetGameDir trims and validates the folder,
 * then writes settings_local.json with mode 0644; only after that write succeeds is gameDirPath
 * set. BrowseGameDir asks the shell for a folder and records a valid choice the same way. The
 * fixture points the launcher directory at a temp folder and routes dialogs through a recording
 * shell.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/app.h"
#include "app/core/game_dir.h"
#include "platform/files.h"
#include "tests/support/recording_shell.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class GameDirTest : public testing::Test {
 protected:
  // The lambda reads `launcher` on each call, so a test can later repoint it, as the
  // unwritable-settings test does.
  GameDirTest() : app(NewApp(R"({"GameExeName":"game.exe"})")) {
    app->launcherDirectory = [this] { return launcher.str(); };
    app->ctx = &shell;
  }

  void addBasePackages(const TempDir& dir) {
    for (int i = 1; i <= 5; ++i) dir.write("package/objects" + std::to_string(i) + ".pkg", "x");
  }

  std::string settingsFile() {
    auto content = readWholeFile(launcher.path() / "settings_local.json");
    // "<missing>" keeps an absent file apart from an empty one.
    return content ? *content : "<missing>";
  }

  TempDir launcher;
  TempDir other;
  RecordingShell shell;
  std::unique_ptr<App> app;
};

TEST(SettingsFileTextTest, ThreeLinesWithHtmlSafeEscapesAndNoFinalLineFeed) {
  EXPECT_EQ(settingsFileText(R"(C:\Games\<A&B> "x")"),
            "{\n  \"GameDir\": \"C:\\\\Games\\\\\\u003cA\\u0026B\\u003e \\\"x\\\"\"\n}");
  EXPECT_EQ(settingsFileText("/home/玩家/游戏"), "{\n  \"GameDir\": \"/home/玩家/游戏\"\n}");
}

TEST_F(GameDirTest, BasePackagesMustAllBeFilesInPackageFolder) {
  EXPECT_FALSE(app->IsGameReady());
  addBasePackages(launcher);
  EXPECT_TRUE(app->IsGameReady());
  EXPECT_TRUE(app->requireGameReady());

  fs::remove(launcher.path() / "package/objects3.pkg");
  EXPECT_FALSE(app->IsGameReady());
  // A directory carrying the package's name does not count as the package.
  fs::create_directory(launcher.path() / "package/objects3.pkg");
  EXPECT_FALSE(app->IsGameReady());
  auto required = app->requireGameReady();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message,
            "游戏文件不完整，请确认启动器位于游戏根目录，且 package 目录包含 objects1.pkg 至 objects5.pkg");
}

TEST_F(GameDirTest, GameClientMustBeAFile) {
  EXPECT_FALSE(app->isValidGameDir(""));
  EXPECT_FALSE(app->isValidGameDir(other.str()));
  fs::create_directory(other.path() / "game.exe");
  EXPECT_FALSE(app->isValidGameDir(other.str()));
  fs::remove(other.path() / "game.exe");
  other.write("game.exe", "");
  EXPECT_TRUE(app->isValidGameDir(other.str()));
}

TEST_F(GameDirTest, SetGameDirTrimsRecordsAndKeepsWorkingOnTheLauncherDirectory) {
  other.write("game.exe", "");
  // Leading ASCII blanks and a trailing ideographic space (U+3000) are trimmed, because the
  // recorded path equals other.str() exactly.
  ASSERT_TRUE(app->SetGameDir("  " + other.str() + "\u3000"));
  EXPECT_EQ(settingsFile(), settingsFileText(other.str()));
  EXPECT_EQ(app->gameDirPath, other.str());
  // The recorded folder does not change GetGameDir, which still answers with the launcher
  // directory.
  EXPECT_EQ(app->GetGameDir(), launcher.str());

  addBasePackages(other);
  EXPECT_FALSE(app->IsGameReady()) << "the recorded folder is never read back";
  struct stat info {};
  ASSERT_EQ(stat((launcher.path() / "settings_local.json").c_str(), &info), 0);
  // The settings file ends up with mode bits exactly 0644.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(GameDirTest, SetGameDirRefusesAFolderWithoutTheClient) {
  // An empty path and a folder without game.exe fail with the same message, and no file is
  // written.
  for (const std::string& folder : {std::string(""), other.str()}) {
    auto result = app->SetGameDir(folder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "该目录下未找到 game.exe，请确认选择的是游戏根目录");
  }
  EXPECT_EQ(settingsFile(), "<missing>");
  EXPECT_TRUE(app->gameDirPath.empty());
}

TEST_F(GameDirTest, UnwritableSettingsFileLeavesTheRecordedFolderAlone) {
  other.write("game.exe", "");
  // A folder where the file should be cannot be replaced, not even by root.
  fs::create_directory(launcher.path() / "settings_local.json");
  auto result = app->SetGameDir(other.str());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("settings_local.json"), std::string::npos) << result.error().message;
  // The only entry is the blocking directory, so the failed write removed its temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(launcher.path()), fs::directory_iterator()), 1) << "no temporary file left";
  EXPECT_TRUE(app->gameDirPath.empty());

  // A launcher folder that cannot take the file: the error names the settings file, not a temporary one.
  app->launcherDirectory = [this] { return (launcher.path() / "gone").string(); };
  result = app->SetGameDir(other.str());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.find(".tmp"), std::string::npos) << result.error().message;
  // The error names the intended target under "gone", which does not exist.
  EXPECT_NE(result.error().message.find("gone/settings_local.json"), std::string::npos) << result.error().message;
  EXPECT_TRUE(app->gameDirPath.empty());
}

TEST_F(GameDirTest, BrowseGameDirAsksWithTheTitleAndRecordsAValidChoice) {
  other.write("game.exe", "");
  shell.dialogAnswer = other.str();
  auto chosen = app->BrowseGameDir();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, other.str());
  // Exactly one dialog was opened, with this title.
  EXPECT_EQ(shell.dialogTitles(), std::vector<std::string>{"选择游戏目录（包含 game.exe 的文件夹）"});
  EXPECT_EQ(settingsFile(), settingsFileText(other.str()));
}

TEST_F(GameDirTest, BrowseGameDirCancelledOrFailedRecordsNothing) {
  // An empty answer means the user cancelled, which succeeds with an empty string rather than
  // failing.
  shell.dialogAnswer = std::string();
  auto cancelled = app->BrowseGameDir();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");

  // A failing dialog is reported with a prefix in front of the shell's own message.
  shell.dialogAnswer = std::unexpected(Error{"no display"});
  auto failed = app->BrowseGameDir();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "打开目录选择失败: no display");

  shell.dialogAnswer = other.str();
  auto invalid = app->BrowseGameDir();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "该目录下未找到 game.exe，请确认选择的是游戏根目录");
  // None of the three attempts wrote settings, including the invalid choice.
  EXPECT_EQ(settingsFile(), "<missing>");
}

}  // namespace
