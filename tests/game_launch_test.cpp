#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/launch/game_command.h"
#include "app/updates/local_state.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/named_processes.h"
#include "tests/support/package_mirror.h"
#include "tests/support/recording_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_packages.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// This binary is copied into each launcher folder; it logs its working directory, arguments,
// server list and token to stand_in_game.log.
const fs::path kStandInGame = fs::path(LAUNCHER_BINARY_DIR) / "stand-in-game";

TEST(GameCommandTest, ExeBelowTheLauncherDirectoryArgsSplitAtBlanks) {
  const struct {
    std::string exe;
    std::string args;
    bool autoLogin;
    std::string program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"lztqol.exe", "", false, "/games/lz/lztqol.exe", {}},
      {"bin\\Game Client.exe", "  -a  -b\t-c\u3000-d ", true, "/games/lz/bin/Game Client.exe", {"-a", "-b", "-c", "-d", "-autologin"}},
      {"\\bin/./x.exe", "   ", true, "/games/lz/bin/x.exe", {"-autologin"}},
      {"", "-a", false, "/games/lz/", {"-a"}},
  };
  for (const auto& c : cases) {
    PartitionInfo partition;
    partition.Exe = c.exe;
    partition.Args = c.args;
    auto command = gameCommand("/games/lz", partition, c.autoLogin);
    ASSERT_TRUE(command) << c.exe;
    // Lexical normalisation lets the command keep "./" or doubled separators and still match.
    EXPECT_EQ(fs::path(command->program).lexically_normal(), fs::path(c.program)) << c.exe;
    EXPECT_EQ(command->args, c.arguments) << c.exe;
    EXPECT_EQ(command->workingDirectory, "/games/lz");
  }
  // Rejected are a parent escape, a drive-absolute path, a drive-relative path and a UNC path; the
  // message quotes Exe as given.
  for (const std::string exe : {"..\\lztqol.exe", "bin/../../x.exe", "C:\\Windows\\x.exe", "C:x.exe", "\\\\host\\share\\x.exe"}) {
    PartitionInfo partition;
    partition.Exe = exe;
    auto command = gameCommand("/games/lz", partition, false);
    ASSERT_FALSE(command) << exe;
    EXPECT_EQ(command.error().message, "游戏程序路径无效（不在游戏目录内）: " + exe);
  }
}

TEST(GameCommandTest, LoginTokenIsBase64OfAccountSeparatorPassword) {
  // The token is "user|:|pass" encoded as base64.
  EXPECT_EQ(loginTokenText("user", "pass"), "dXNlcnw6fHBhc3M=");
  // Separators inside the account or password are not escaped, so the token is plain
  // concatenation.
  EXPECT_EQ(loginTokenText("a|:|b", " c|:|"), base64Encode("a|:|b|:| c|:|"));
}

// A launcher directory with the base packages and the stand-in game, and a mirror describing
// partition s1 with one package and one server.
class GameLaunchTest : public testing::Test {
 protected:
  GameLaunchTest() : others(processesDir.path()) {
    for (int i = 1; i <= 5; ++i) launcher.write("package/objects" + std::to_string(i) + ".pkg", "base");
    fs::create_directories(launcher.path() / "bin");
    // The copy takes the name from uniqueExeName, which the destructor later uses to end games by
    // name.
    fs::copy_file(kStandInGame, launcher.path() / "bin" / gameExe);
    package = zipOfFiles({{"data/s1.txt", "partition one"}});
    mirror.put("p1.zip", package);
    // The double space and the tab still yield three arguments in the game's log.
    publish("bin\\" + gameExe, "-window  -fast\t-x");

    // The mirror serves both the partition index, named vrmt.txt, and the package.
    app = NewApp(Json{{"Mirrors", {mirror.base()}},
                      {"PatchBaseUrl", mirror.base()},
                      {"PatchLocalMd5FileName", "vrmt.txt"},
                      {"GameExeName", gameExe}}
                     .dump());
    app->launcherDirectory = [this] { return launcher.str(); };
    app->ctx = &shell;
    app->processesEndedBeforeUpdate = {uniqueExeName("launch-blocker")};
  }

  ~GameLaunchTest() override {
    // End every game this test started, and let every watch report its end before the app goes.
    runTaskkill(gameExe);
    // Each started game gives two "runningGames" events, one at start and one at its end, hence
    // twice the count.
    EXPECT_TRUE(shell.waitForEvents("runningGames", 2 * startedGames(), 10s));
  }

  void publish(const std::string& exe, const std::string& args) {
    // The index gives partition s1 its exe, args, version 7, package, the package's md5 and one
    // server line.
    mirror.put("vrmt.txt", "[s1]\nname=一区\nexe=" + exe + "\nargs=" + args + "\nver=7\npackage=p1.zip\nmd5=" + md5Hex(package) +
                               "\nserver1=龙腾|一区|192.0.2.10|7000|101\n");
  }

  // The games started by the launcher: one "runningGames" right after each start.
  size_t startedGames() const { return static_cast<size_t>(shell.minimised.load()); }

  // The stand-in game's report, once it has written what it read.
  std::string gameLog(size_t lines = 3) {
    std::string log;
    // Polls up to 250 × 20 ms = 5 s until the log has `lines` line feeds, and returns whatever was
    // read if it never does.
    for (int i = 0; i < 250; ++i) {
      auto content = readWholeFile(launcher.path() / "stand_in_game.log");
      log = content ? *content : "";
      if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(20ms);
    }
    return log;
  }

  std::string token() const {
    auto content = readWholeFile(launcher.path() / ".login_token");
    return content ? *content : "<missing>";
  }

  bool partitionInstalled() const {
    // Installed means the local state records version 7 and the package's file has been extracted.
    return readLocalPartitionStates(launcher.path())["s1"].Ver == "7" && fs::exists(launcher.path() / "data/s1.txt");
  }

  TempDir launcher;
  TempDir processesDir;
  NamedProcesses others;
  std::string gameExe = uniqueExeName("launch-game");
  std::string package;
  PackageMirror mirror;
  RecordingShell shell;
  std::unique_ptr<App> app;
};

TEST_F(GameLaunchTest, PlainLaunchStartsTheMirrorsCommandAndMinimises) {
  PartitionInfo fromPage;
  fromPage.Id = "s1";
  // The page's Exe and Args are ignored; the log shows the mirror's arguments.
  fromPage.Exe = "other.exe";
  fromPage.Args = "-page";

  ASSERT_TRUE(app->LaunchPartition(fromPage));
  EXPECT_EQ(shell.minimised, 1);
  EXPECT_TRUE(partitionInstalled());
  const std::string log = gameLog();
  EXPECT_NE(log.find("started in " + fs::canonical(launcher.path()).string() + " with arguments [-window] [-fast] [-x]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("龙腾"), std::string::npos) << "the server list is written before the start: " << log;
  EXPECT_NE(log.find("login token: missing"), std::string::npos) << log;
  // The first event carries the running count right after the start: one game.
  EXPECT_EQ(shell.payloads("runningGames").front(), Json(1));

  // The game runs on after the launch returned; its end is reported with the new count.
  runTaskkill(gameExe);
  ASSERT_TRUE(shell.waitForEvents("runningGames", 2, 10s));
  EXPECT_EQ(shell.payloads("runningGames"), (std::vector<Json>{Json(1), Json(0)}));
}

TEST_F(GameLaunchTest, AutomaticLoginHandsOverTheAccountInAPrivateFile) {
  launcher.write(".login_token", "older token");
  // The old token is world-readable; after the launch it is 0600, so replacing the file also
  // resets its mode.
  chmod((launcher.path() / ".login_token").c_str(), 0644);
  const std::string account = "玩家|:|一";
  const std::string password = "p|:|w d";

  // The id is trimmed, so " s1 " selects s1.
  ASSERT_TRUE(app->LaunchGameWithAutoLogin(" s1 ", account, password));
  EXPECT_EQ(token(), base64Encode(account + "|:|" + password));
  struct stat info {};
  ASSERT_EQ(stat((launcher.path() / ".login_token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string log = gameLog();
  EXPECT_NE(log.find("with arguments [-window] [-fast] [-x] [-autologin]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("login token: account 玩家, password hidden"), std::string::npos) << log;
  EXPECT_EQ(log.find("p|:|w"), std::string::npos) << "the password never shows";
  EXPECT_EQ(shell.minimised, 1);
}

TEST_F(GameLaunchTest, RefusalsBeforeTheHandOverLeaveTheTokenAlone) {
  launcher.write(".login_token", "older token");
  const struct {
    std::string id, account, password, message;
    bool network;
  } cases[] = {
      {"s1", "acc", "", "账号或密码不能为空", false},
      {"s1", "", "pw", "账号或密码不能为空", false},
      {"  ", "acc", "pw", "未选择分区", false},
      {"S1", "acc", "pw", "未找到远程分区: S1", true},
  };
  for (const auto& c : cases) {
    mirror.clearRequests();
    auto launched = app->LaunchGameWithAutoLogin(c.id, c.account, c.password);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, c.message);
    EXPECT_EQ(mirror.requests().empty(), !c.network) << c.message;
    EXPECT_EQ(token(), "older token");
  }

  fs::remove(launcher.path() / "package/objects5.pkg");
  mirror.clearRequests();
  auto notReady = app->LaunchGameWithAutoLogin("s1", "acc", "pw");
  ASSERT_FALSE(notReady);
  // A missing package stops the launch before any request, token write, event or minimising.
  EXPECT_EQ(notReady.error().message, app->requireGameReady().error().message);
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_EQ(token(), "older token");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(shell.minimised, 0);
}

TEST_F(GameLaunchTest, FiveRunningGamesRefuseTheLaunchAfterTokenUpdateAndServerList) {
  std::vector<ProcessHandle> games;
  for (int i = 0; i < 5; ++i) games.push_back(others.start(gameExe));

  auto refused = app->LaunchGameWithAutoLogin("s1", "acc", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "最多同时开启 5 个游戏窗口，请先关闭部分窗口");
  // The refusal comes late: the token is written, the partition installed and svraddr.txt written,
  // and only the start itself is withheld.
  EXPECT_EQ(token(), base64Encode("acc|:|pw"));
  EXPECT_TRUE(partitionInstalled());
  EXPECT_TRUE(fs::exists(launcher.path() / "svraddr.txt"));
  EXPECT_FALSE(fs::exists(launcher.path() / "stand_in_game.log")) << "no game was started";
  EXPECT_EQ(shell.minimised, 0);

  others.end(games.back());
  ASSERT_TRUE(app->LaunchPartition(PartitionInfo{.Id = "s1"})) << "four running: one more may start";
  // The payload 5 counts the four games still running plus the new one.
  EXPECT_EQ(shell.payloads("runningGames").front(), Json(5));
}

TEST_F(GameLaunchTest, AGameThatCannotStartReportsTheSystemsReasonAfterTheUpdate) {
  publish("bin\\missing.exe", "");
  auto launched = app->LaunchPartition(PartitionInfo{.Id = "s1"});
  ASSERT_FALSE(launched);
  const std::string& message = launched.error().message;
  EXPECT_TRUE(message.starts_with("启动游戏失败: ")) << message;
  EXPECT_NE(message.find("bin/missing.exe"), std::string::npos) << message;
  // The system's reason for the failed start is passed through after the prefix, and the update
  // has already finished.
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  EXPECT_TRUE(partitionInstalled());
  EXPECT_TRUE(fs::exists(launcher.path() / "svraddr.txt"));
  EXPECT_EQ(shell.minimised, 0);

  publish("..\\" + gameExe, "");
  auto outside = app->LaunchPartition(PartitionInfo{.Id = "s1"});
  ASSERT_FALSE(outside);
  // A path outside the directory becomes a start failure with the same prefix, and no game event
  // is sent.
  EXPECT_EQ(outside.error().message, "启动游戏失败: 游戏程序路径无效（不在游戏目录内）: ..\\" + gameExe);
  EXPECT_TRUE(shell.payloads("runningGames").empty());
}

}  // namespace
