/*
 * Tests game-folder auto-detection against a temporary tree that stands in for the drives. The
 * fixture makes drives C and D, a launcher folder and a home folder there. It points the App's
 * launcherDirectory and driveRoots hooks at them, sends shell events to a RecordingShell and sets
 * HOME to the tree. Each AutoDetectTest checks which folder holding game.exe wins, how many status
 * texts were sent (one per pass), and what settings file is written. SearchTest calls
 * searchExeUnder directly on its own folder to test skipped names, visiting order, depth, links
 * and unreadable folders.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "app/core/auto_detect.h"
#include "app/core/game_dir.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "tests/support/recording_shell.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One status per search pass, in the order they are sent; a test learns how many passes ran from
// how many it sees.
const std::vector<std::string> kAllStatuses = {"正在检测游戏目录...", "正在检测常见安装位置...",
                                               "正在深度搜索整个磁盘…可能较慢，请稍候"};

// Two drives C and D (folders of a temporary tree), an empty launcher folder and a home folder.
class AutoDetectTest : public testing::Test {
 protected:
  // Names the client file and two hint folder names tried on every drive.
  AutoDetectTest() : app(NewApp(R"({"GameExeName":"game.exe","GameDirHints":["KestrixApps","翊川游戏"]})")) {
    fs::create_directories(tree.path() / "C");
    fs::create_directories(tree.path() / "D");
    fs::create_directories(tree.path() / "launcher");
    fs::create_directories(tree.path() / "home");
    app->launcherDirectory = [this] { return path("launcher"); };
    // Counts listings so a test can show that no drive was looked at.
    app->driveRoots = [this] {
      ++driveListings;
      return std::vector<std::string>{path("C"), path("D")};
    };
    app->ctx = &shell;
    // HOME is redirected so the home-folder pass sees only the tree; the destructor puts the old
    // value back.
    if (const char* home = std::getenv("HOME")) savedHome = home;
    setenv("HOME", path("home").c_str(), 1);
  }
  ~AutoDetectTest() override { setenv("HOME", savedHome.c_str(), 1); }

  std::string path(const std::string& relative) const { return (tree.path() / relative).string(); }
  // Puts the client into `folder` (relative to the tree) and returns the folder's full path.
  std::string client(const std::string& folder) const {
    // An empty file is enough to stand for a client.
    tree.write(folder + "/game.exe", "");
    return path(folder);
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> texts;
    for (const Json& payload : shell.payloads("status")) texts.push_back(payload.get<std::string>());
    return texts;
  }
  std::string settingsFile() const {
    // The "<missing>" text lets a test compare a missing file with EXPECT_EQ.
    auto content = readWholeFile(tree.path() / "launcher" / "settings_local.json");
    return content ? *content : "<missing>";
  }

  TempDir tree;
  RecordingShell shell;
  std::unique_ptr<App> app;
  int driveListings = 0;
  std::string savedHome;
};

TEST_F(AutoDetectTest, LauncherFolderHoldingTheClientIsReturnedAtOnce) {
  const std::string launcher = client("launcher");
  client("D/KestrixApps");
  // The launcher's own folder is checked first, so the client on D is never reached and only the
  // first status is sent.
  EXPECT_EQ(app->AutoDetectGameDir(), launcher);
  EXPECT_EQ(statuses(), std::vector<std::string>{kAllStatuses[0]});
  EXPECT_EQ(driveListings, 0) << "no drive is looked at";
  EXPECT_EQ(settingsFile(), settingsFileText(launcher));
  EXPECT_EQ(app->gameDirPath, launcher);
}

TEST_F(AutoDetectTest, HintFolderOnALaterDriveWinsOverCommonFoldersOnTheFirst) {
  // C/Games is a common folder on the first drive, but the hint pass covers every drive before
  // common folders are tried, so D's hint folder wins after two statuses.
  client("C/Games");
  const std::string hinted = client("D/KestrixApps/cl");
  EXPECT_EQ(app->AutoDetectGameDir(), hinted);
  EXPECT_EQ(statuses(), std::vector<std::string>(kAllStatuses.begin(), kAllStatuses.begin() + 2));
  EXPECT_EQ(settingsFile(), settingsFileText(hinted));
}

TEST_F(AutoDetectTest, LaterHintIsTriedOnTheSameDriveBeforeTheNextDrive) {
  client("D/KestrixApps");
  const std::string second = client("C/翊川游戏/客户端");
  // The first hint exists only on D, yet C wins because every hint is tried on C before D.
  EXPECT_EQ(app->autoDetectGameDir(), second);
}

TEST_F(AutoDetectTest, CommonFoldersAreSearchedTwoLevelsDeep) {
  const std::string found = client("D/Program Files (x86)/Vendor/Game");
  client("C/Games/a/b/c");  // three levels below "Games": only the deep pass would reach it
  EXPECT_EQ(app->autoDetectGameDir(), found);
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(AutoDetectTest, HintDepthFourIsFoundAndDepthFiveIsLeftToTheDeepPass) {
  // Four levels under a hint folder is still found by the second pass.
  const std::string four = client("D/KestrixApps/1/2/3/4");
  EXPECT_EQ(app->autoDetectGameDir(), four);
  EXPECT_EQ(statuses().size(), 2u);

  // The tree is rebuilt one level deeper, and a new RecordingShell counts only the statuses of the
  // second run.
  fs::remove_all(tree.path() / "D/KestrixApps");
  const std::string five = client("D/KestrixApps/1/2/3/4/5");
  RecordingShell second;
  app->ctx = &second;
  EXPECT_EQ(app->autoDetectGameDir(), five);
  ASSERT_EQ(second.payloads("status").size(), 3u) << "found by the deep pass";
}

TEST_F(AutoDetectTest, DesktopOfTheHomeFolderComesBeforeTheDeepPass) {
  client("C/a/b/c");  // the deep pass would find this
  const std::string onDesktop = client("home/Desktop/mine/game");
  // Two statuses: the desktop is searched in the second pass, before the deep pass that would
  // reach C/a/b/c.
  EXPECT_EQ(app->autoDetectGameDir(), onDesktop);
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(AutoDetectTest, NothingFoundSendsTheThreeStatusesAndRecordsNothing) {
  client("C/a/b/c/d/e/f/g/h/i");  // nine levels: deeper than any pass goes
  tree.write("D/game.exe/placeholder", "");  // a folder of that name is no client
  // Nothing found: an empty result, no settings file and an empty game folder.
  EXPECT_EQ(app->AutoDetectGameDir(), "");
  EXPECT_EQ(statuses(), kAllStatuses);
  EXPECT_EQ(settingsFile(), "<missing>");
  EXPECT_TRUE(app->gameDirPath.empty());
}

TEST_F(AutoDetectTest, DrivesThatCannotBeQueriedAreLeftOut) {
  app->driveRoots = [this] { return std::vector<std::string>{path("missing"), path("D"), path("C")}; };
  // The missing root is dropped and the others keep the order driveRoots gave.
  EXPECT_EQ(app->existingDrives(), (std::vector<std::string>{path("D"), path("C")}));
}

TEST(DriveRootsTest, TheRootFolderComesFirstAndEveryRootIsAFolder) {
  // Uses the real volumes of the machine running the test.
  const std::vector<std::string> roots = localVolumeRoots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.front(), "/");
  for (const std::string& root : roots) EXPECT_TRUE(fs::is_directory(root)) << root;
}

class SearchTest : public testing::Test {
 protected:
  std::string client(const std::string& folder) const {
    root.write(folder + "/game.exe", "");
    return (root.path() / folder).string();
  }
  // depthLimit counts folder levels below the root.
  std::string search(int depthLimit) const { return searchExeUnder(root.str(), "game.exe", depthLimit); }

  TempDir root;
};

TEST_F(SearchTest, SkippedFolderNamesAreNeverEnteredInAnyLetterCase) {
  for (const char* skipped : {"Windows", "NODE_MODULES", "$Recycle.Bin", "System Volume Information", "$WINDOWS.~BT",
                              "$windows.~ws", "Windows.old", "RECOVERY", "PerfLogs"}) {
    // Names in mixed letter case, each holding a client one level down.
    client(std::string(skipped) + "/x");
  }
  EXPECT_EQ(search(8), "");
  // The root a search is given is searched whatever its name.
  EXPECT_EQ(searchExeUnder((root.path() / "Windows").string(), "game.exe", 8), (root.path() / "Windows/x").string());
}

TEST_F(SearchTest, SiblingsAreExaminedInDescendingNameOrderEachSubtreeFirst) {
  client("alpha");
  // Descending byte order visits "alpha2", then "alpha", then "Beta"; alpha2's whole subtree is
  // searched before alpha, even two levels deep.
  client("Beta");  // "B" sorts before "a" in byte order
  const std::string deepInLast = client("alpha2/x/y");
  EXPECT_EQ(search(8), deepInLast);
  fs::remove_all(root.path() / "alpha2");
  EXPECT_EQ(search(8), (root.path() / "alpha").string());
}

TEST_F(SearchTest, AFolderIsExaminedBeforeItsSubfolders) {
  client("z/deeper");
  // The client in z itself wins over the one in its subfolder.
  const std::string upper = client("z");
  EXPECT_EQ(search(8), upper);
}

TEST_F(SearchTest, DepthLimitCountsLevelsBelowTheRoot) {
  const std::string atTwo = client("a/b");
  // a/b is two levels below the root, so a limit of 1 stops short of it.
  EXPECT_EQ(search(1), "");
  EXPECT_EQ(search(2), atTwo);
  EXPECT_EQ(searchExeUnder((root.path() / "a/b/game.exe").string(), "game.exe", 8), "") << "a root that is no folder";
  EXPECT_EQ(searchExeUnder((root.path() / "none").string(), "game.exe", 8), "");
}

TEST_F(SearchTest, LinksToFoldersAreNotEntered) {
  TempDir outside;
  outside.write("client/game.exe", "");
  fs::create_directory_symlink(outside.path() / "client", root.path() / "link");
  // Neither link is entered, so the client outside is not found and the loop does not recurse.
  fs::create_directory_symlink(root.path(), root.path() / "loop");  // a cycle would never end
  EXPECT_EQ(search(8), "");
  // A link given as the root is followed: only what lies below it is guarded.
  EXPECT_EQ(searchExeUnder((root.path() / "link").string(), "game.exe", 0), (root.path() / "link").string());
}

TEST_F(SearchTest, UnreadableFoldersArePassedOver) {
  client("zz/inside");
  // In descending order zz is examined before aa, so the search must pass over zz to reach aa.
  const std::string readable = client("aa");
  // Others may list and enter the root, so a user that is not the owner can still reach aa.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // zz can be entered by its owner but not listed.
  fs::permissions(root.path() / "zz", fs::perms::owner_exec);
  if (geteuid() != 0) {
    EXPECT_EQ(search(8), readable);
  } else {
    // Root lists every folder, so the search runs in a child that has given up root.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child changes to another group and user before searching; the group is changed first,
      // because after setuid it could no longer be changed.
      const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
      // _exit ends the child without running the test process's exit handlers or flushing its
      // inherited output buffers.
      _exit(dropped && search(8) == readable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unreadable folder was not passed over";
  }
  // Full permissions are restored so the temporary folder can be removed.
  fs::permissions(root.path() / "zz", fs::perms::owner_all);
}

}  // namespace
