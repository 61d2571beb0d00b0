/*
 * Integration tests for App::updatePartition and its helpers, using a local HTTP package mirror, a
 * temporary game folder and real child processes. An update first validates every package name and
 * checksum. When a package is due, it ends the listed game processes and picks a base URL: the
 * mirror race, else the patch address. Each package not already recorded with a matching MD5 is
 * downloaded to a .downloading file, verified, extracted over the game folder, removed, then
 * recorded in partitions_local.json. The partition version is recorded last. Progress reaches the
 * recording shell as partitionProgress events.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/updates/download.h"
#include "app/updates/local_state.h"
#include "app/updates/partition_update.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/named_processes.h"
#include "tests/support/package_mirror.h"
#include "tests/support/recording_shell.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_packages.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A loopback URL where nothing listens.
std::string deadBaseUrl() {
  // Binding to port 0 lets the kernel pick a free loopback port. Reading it back and then closing
  // the socket leaves a port that refuses connections.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/files";
}

std::string upperCase(std::string text) {
  // std::toupper is undefined for negative char values, so each byte goes through unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Package {
  std::string name;
  std::string bytes;
};

class PartitionUpdateTest : public testing::Test {
 protected:
  // The mirror serves three zips and the version file vrmt.txt. The mirror is then set, under
  // app->mu, as the already-chosen base URL, so updates need no mirror race unless a test clears
  // it.
  PartitionUpdateTest() : game(root.path() / "game"), running(processes.path()) {
    fs::create_directory(game);
    // p1 and p2 both write shared.txt, so its content shows which of them was extracted last.
    packages = {
        {"p1.zip", zipOfFiles({{"data/one.txt", "one"}, {"shared.txt", "from p1"}})},
        {"p2.zip", zipOfFiles({{"data/two.txt", "two"}, {"shared.txt", "from p2"}})},
        {"p3.zip", zipOfFiles({{"three.txt", "three"}})},
    };
    for (const auto& p : packages) mirror.put(p.name, p.bytes);
    mirror.put("vrmt.txt", "[s1]\nexe=game.exe\n");
    app = makeApp({mirror.base()}, "");
    std::lock_guard lock(app->mu);
    app->selectedBaseUrl = mirror.base();
  }

  std::unique_ptr<App> makeApp(const std::vector<std::string>& mirrors, const std::string& patchBaseUrl) {
    // One JSON config names the mirrors, the patch address, the version file and the game
    // executable.
    auto made = NewApp(Json{{"Mirrors", mirrors}, {"PatchBaseUrl", patchBaseUrl}, {"PatchLocalMd5FileName", "vrmt.txt"}, {"GameExeName", "game.exe"}}.dump());
    made->launcherDirectory = [this] { return game.string(); };
    made->ctx = &shell;
    // The blocker name is listed twice, the second time padded with spaces.
    made->processesEndedBeforeUpdate = {blocker, "  " + blocker + " "};
    return made;
  }

  // Partition s1 at version 2 with the given packages (md5 of the mirror's bytes unless given).
  PartitionInfo partition(std::vector<PartitionPackage> list) const {
    PartitionInfo p;
    p.Id = "s1";
    p.Name = "一区";
    p.Ver = "2";
    p.Packages = std::move(list);
    // The first package's name and md5 also fill the partition's single Package and Md5 fields.
    // After a full update, p.Md5 is what the record holds as the partition md5.
    if (!p.Packages.empty()) {
      p.Package = p.Packages.front().Package;
      p.Md5 = p.Packages.front().Md5;
    }
    return p;
  }
  // Pairs a package's mirror name with the MD5 of exactly the bytes the mirror serves, so this
  // entry always verifies.
  PartitionPackage listed(size_t index) const { return {packages[index].name, md5Hex(packages[index].bytes)}; }

  // Reads the state file afresh each time. operator[] yields a default state when s1 is absent.
  localPartitionState record() const { return readLocalPartitionStates(game)["s1"]; }
  std::string fileAt(const std::string& relative) const {
    auto content = readWholeFile(game / relative);
    // Unreadable files read as <missing>, so an absent file shows clearly in failure output.
    return content ? *content : "<missing>";
  }

  TempDir root;
  fs::path game;
  TempDir processes;
  NamedProcesses running;
  std::string blocker = uniqueExeName("update-blocker");
  PackageMirror mirror;
  std::vector<Package> packages;
  RecordingShell shell;
  std::unique_ptr<App> app;
};

// The md5 listed for p2 belongs to other bytes. The update stops after p1 is downloaded, extracted
// and recorded, and p3 is never requested. The record keeps the old partition md5 and version 1.
// With p2 corrected, the next run fetches only p2 and p3 and then writes version 2.
TEST_F(PartitionUpdateTest, AChecksumFailureStopsAfterTheRecordedPackagesAndTheNextRunResumes) {
  ASSERT_TRUE(writeLocalPartitionStates(game, {{"s1", {"old", "1", {}}}}));
  const ProcessHandle game1 = running.start(blocker);
  PartitionInfo p = partition({listed(0), {"p2.zip", md5Hex("something else")}, listed(2)});

  auto updated = app->updatePartition(p);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "更新包 p2.zip 校验失败，文件可能已损坏，请重试");
  // The blocker must be ended before the first download; the handle is released afterwards.
  EXPECT_TRUE(endsWithin(game1, 5s)) << "running game programs are ended before the first download";
  running.release(game1);

  EXPECT_EQ(mirror.packageRequests(), (std::vector<std::string>{"/files/p1.zip", "/files/p2.zip"}));
  EXPECT_EQ(fileAt("data/one.txt"), "one");
  EXPECT_EQ(fileAt("shared.txt"), "from p1");
  EXPECT_EQ(fileAt("data/two.txt"), "<missing>");
  EXPECT_EQ(fileAt("three.txt"), "<missing>");
  // Neither p1's archive, p2's failed download, nor a download file for the never-started p3 may
  // remain.
  for (const char* leftover : {"p1.zip", "p2.zip", "p2.zip.downloading", "p3.zip.downloading"}) {
    EXPECT_FALSE(fs::exists(game / leftover)) << leftover;
  }
  EXPECT_EQ(record(), (localPartitionState{"old", "1", {{"p1.zip", md5Hex(packages[0].bytes)}}}));

  mirror.clearRequests();
  p.Packages[1] = listed(1);
  ASSERT_TRUE(app->updatePartition(p));
  EXPECT_EQ(mirror.packageRequests(), (std::vector<std::string>{"/files/p2.zip", "/files/p3.zip"}));
  EXPECT_EQ(fileAt("data/two.txt"), "two");
  EXPECT_EQ(fileAt("shared.txt"), "from p2");
  EXPECT_EQ(fileAt("three.txt"), "three");
  EXPECT_EQ(record(), (localPartitionState{p.Md5, "2",
                                           {{"p1.zip", listed(0).Md5}, {"p2.zip", listed(1).Md5}, {"p3.zip", listed(2).Md5}}}));
}

// An empty md5 is refused during validation. The blocker keeps running, no request or event
// happens, and the record file stays byte for byte the same.
TEST_F(PartitionUpdateTest, APackageWithoutChecksumFailsBeforeAnythingIsEnded) {
  const auto before = localPartitionStatesText({{"s1", {"old", "1", {}}}});
  fs::path recordFile = game / "partitions_local.json";
  // The file is written directly, so its exact text can be compared after the failed update.
  ASSERT_TRUE(writeFileAtomic(recordFile, before));
  const ProcessHandle game1 = running.start(blocker);

  auto updated = app->updatePartition(partition({listed(0), {"p2.zip", ""}, listed(2)}));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "更新包 p2.zip 未配置 md5");
  EXPECT_FALSE(endsWithin(game1, 300ms));
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(*readWholeFile(recordFile), before);
}

TEST_F(PartitionUpdateTest, NothingDueEndsNothingAndOnlyRecordsTheVersion) {
  const PartitionInfo p = partition({listed(0), listed(1)});
  // Recorded in other letter case: still the same checksums.
  ASSERT_TRUE(writeLocalPartitionStates(
      game, {{"s1", {"old", "1", {{"p1.zip", upperCase(listed(0).Md5)}, {"p2.zip", listed(1).Md5}}}}, {"s9", {"x", "9", {}}}}));
  {
    std::lock_guard lock(app->mu);
    app->selectedBaseUrl.clear();  // a due package would have to race the mirrors first
  }
  const ProcessHandle game1 = running.start(blocker);

  // Both packages are recorded with matching md5s, so nothing is due. No process ends and nothing
  // is fetched, even without a base URL. Only the partition md5 and version 2 are written, keeping
  // the recorded spellings and the unrelated partition s9.
  ASSERT_TRUE(app->updatePartition(p));
  EXPECT_FALSE(endsWithin(game1, 300ms));
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(readLocalPartitionStates(game),
            (LocalPartitionStates{{"s1", {p.Md5, "2", {{"p1.zip", upperCase(listed(0).Md5)}, {"p2.zip", listed(1).Md5}}}},
                                  {"s9", {"x", "9", {}}}}));
}

// A 640 KiB incompressible package is served at a 100 ms pace. Events start with a 0% download
// status. The middle events carry percentages that never fall and speeds ending in /s. Next comes
// a 100% report with a non-zero speed, then a 0 B/s report, and finally an extracting status at
// 100%. Every event is named partitionProgress for s1.
TEST_F(PartitionUpdateTest, EventsOfOnePackage) {
  const std::string big = incompressibleBytes(640 * 1024);
  packages[0].bytes = zipBytes({{"big.bin", big}});
  mirror.put("p1.zip", packages[0].bytes);
  mirror.setPace(100ms);

  ASSERT_TRUE(app->updatePartition(partition({listed(0)})));
  const auto events = shell.events();
  ASSERT_GE(events.size(), 4u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "partitionProgress");
    EXPECT_EQ(e.payload["partitionId"], "s1");
  }
  EXPECT_EQ(events.front().payload, (Json{{"partitionId", "s1"}, {"percent", 0.0}, {"speed", ""}, {"status", "正在下载更新包 1/1：p1.zip..."}}));
  EXPECT_EQ(events.back().payload, (Json{{"partitionId", "s1"}, {"percent", 100.0}, {"speed", ""}, {"status", "正在解压更新包 1/1：p1.zip..."}}));
  // The three trailing events are, in order: the download reaching 100%, a closing report with
  // speed 0 B/s, and the start of extraction.
  const Json& complete = events[events.size() - 3].payload;
  const Json& last = events[events.size() - 2].payload;
  EXPECT_EQ(complete["percent"], 100.0);
  EXPECT_EQ(complete["status"], "更新包 1/1：p1.zip 100.0%");
  EXPECT_NE(complete["speed"], "0 B/s");
  EXPECT_EQ(last, (Json{{"partitionId", "s1"}, {"percent", 100.0}, {"speed", "0 B/s"}, {"status", "更新包 1/1：p1.zip 100.0%"}}));
  double previous = 0;
  // Every event between the first and the extraction status shows its percent to one decimal
  // place; for example, 37.5 gives "p1.zip 37.5%".
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    const Json& report = events[i].payload;
    const double percent = report["percent"];
    EXPECT_GE(percent, previous);
    previous = percent;
    EXPECT_EQ(report["status"], fmt::format("更新包 1/1：p1.zip {:.1f}%", percent));
    EXPECT_TRUE(report["speed"].get<std::string>().ends_with("/s")) << report.dump();
  }
  // Pacing splits the body into several reads, so more than the minimum four events must appear.
  EXPECT_GT(events.size(), 5u) << "a paced download reports along the way";
  EXPECT_EQ(fileAt("big.bin"), big);
}

// patch/p1.zip is fetched at that path and downloaded to game/patch/p1.zip.downloading. The hook
// given to setMidway polls for that file for up to 250 × 20 ms = 5 s.
TEST_F(PartitionUpdateTest, PackageInASubfolderDownloadsThereUnderItsOwnName) {
  packages[0].name = "patch/p1.zip";
  mirror.put("patch/p1.zip", packages[0].bytes);
  bool downloadFileSeen = false;
  mirror.setMidway([&](const std::string&) {
    for (int i = 0; i < 250 && !downloadFileSeen; ++i) {
      downloadFileSeen = fs::is_regular_file(game / "patch" / "p1.zip.downloading");
      std::this_thread::sleep_for(20ms);
    }
  });

  ASSERT_TRUE(app->updatePartition(partition({listed(0)})));
  EXPECT_TRUE(downloadFileSeen);
  EXPECT_EQ(mirror.packageRequests(), std::vector<std::string>{"/files/patch/p1.zip"});
  EXPECT_EQ(fileAt("data/one.txt"), "one") << "the archive extracts over the game directory, not the subfolder";
  EXPECT_EQ(fs::directory_iterator(game / "patch") == fs::directory_iterator(), true) << "download and archive are gone";
  // The record keys the package by its full relative name, not its file name.
  EXPECT_EQ(record().Packages, (std::map<std::string, std::string>{{"patch/p1.zip", listed(0).Md5}}));
}

TEST_F(PartitionUpdateTest, PackageNamesReachTheMirrorExactlyAndAreInstalledOnce) {
  // Each name as the version file gives it; the mirror serves only that exact name.
  const std::vector<std::string> names = {
      "my pkg.zip",       "a#b.zip",         "a?b=1.zip", "100%.zip", "a%20b.zip",
      "ctl\x01\x1f\x7f.zip", "\xE4\xB8\xAD\xE6\x96\x87.zip",  // UTF-8
      "\xD6\xD0\xCE\xC4.zip",                                  // GBK, not valid UTF-8
      "sub dir/p #1.zip", "plus+semi;amp&.zip",
  };
  std::vector<PartitionPackage> list;
  std::vector<std::string> expectedRequests;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each package extracts one file, n<i>.txt, holding its own name, so a package landing in the
    // wrong slot shows in that file's content.
    const std::string bytes = zipOfFiles({{"n" + std::to_string(i) + ".txt", names[i]}});
    mirror.put(names[i], bytes);
    list.push_back({names[i], md5Hex(bytes)});
    expectedRequests.push_back("/files/" + names[i]);
  }
  const PartitionInfo p = partition(list);

  auto updated = app->updatePartition(p);
  ASSERT_TRUE(updated) << updated.error().message;
  // Each request path must be /files/ followed by the name exactly as listed, GBK bytes and
  // control characters included.
  EXPECT_EQ(mirror.packageRequests(), expectedRequests);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fileAt("n" + std::to_string(i) + ".txt"), names[i]) << i;
  EXPECT_EQ(record().Packages.size(), names.size());

  mirror.clearRequests();
  ASSERT_TRUE(app->updatePartition(p));
  EXPECT_EQ(mirror.packageRequests(), std::vector<std::string>{}) << "every package is recorded as it was named";
}

// p1 has a correct SHA-256. p2 has the right MD5 but a mismatching SHA-256. p3 has its SHA-256 in
// upper case. The SHA-256 check alone fails p2, with the same message as an MD5 mismatch, and only
// p1 is extracted and recorded.
TEST_F(PartitionUpdateTest, ASha256MismatchIsNeitherExtractedNorKept) {
  PartitionPackage first = listed(0);
  first.Sha256 = sha256Hex(packages[0].bytes);
  PartitionPackage second = listed(1);  // the right MD5, but not the SHA-256 the version file asks for
  second.Sha256 = sha256Hex("another archive");
  PartitionPackage third = listed(2);
  // The assignment in the range-for header upper-cases third.Sha256 in place.
  for (char& c : third.Sha256 = sha256Hex(packages[2].bytes)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto updated = app->updatePartition(partition({first, second, third}));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "更新包 p2.zip 校验失败，文件可能已损坏，请重试");
  EXPECT_EQ(fileAt("data/one.txt"), "one");
  EXPECT_EQ(fileAt("data/two.txt"), "<missing>");
  for (const char* leftover : {"p2.zip", "p2.zip.downloading"}) EXPECT_FALSE(fs::exists(game / leftover)) << leftover;
  EXPECT_EQ(record().Packages, (std::map<std::string, std::string>{{"p1.zip", first.Md5}}));

  // With p2's SHA-256 corrected, the second run installs p2 and p3 over the recorded p1.
  second.Sha256 = sha256Hex(packages[1].bytes);
  ASSERT_TRUE(app->updatePartition(partition({first, second, third})));
  EXPECT_EQ(fileAt("data/two.txt"), "two");
  EXPECT_EQ(fileAt("three.txt"), "three") << "a SHA-256 in other letter case still matches";
}

// A 1 MiB file system is used, and the test is skipped where one cannot be mounted. p2 holds 2 MiB
// of incompressible bytes, so the update fails with the needed size shown as 2.0 MB. This happens
// before any .downloading file exists, while the already installed p1 stays recorded.
TEST_F(PartitionUpdateTest, APackageLargerThanTheFreeSpaceFailsBeforeDownloading) {
  SmallFileSystem disk(1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  app->launcherDirectory = [&] { return disk.path().string(); };
  packages[1].bytes = zipBytes({{"big.bin", incompressibleBytes(2 * 1024 * 1024)}});
  mirror.put("p2.zip", packages[1].bytes);

  auto updated = app->updatePartition(partition({listed(0), listed(1)}));
  ASSERT_FALSE(updated);
  // Nothing is written after the refusal, so the space free now is the space it found.
  const auto free = freeSpace(disk.path());
  ASSERT_TRUE(free);
  EXPECT_EQ(updated.error().message,
            "下载更新包 p2.zip 失败: 磁盘空间不足：需要 2.0 MB，可用 " + formatBytes(static_cast<double>(*free)));
  EXPECT_FALSE(fs::exists(disk.path() / "p2.zip.downloading"));
  EXPECT_EQ(readLocalPartitionStates(disk.path())["s1"].Packages,
            (std::map<std::string, std::string>{{"p1.zip", listed(0).Md5}}));
}

// Run by the test below under strace: an update of two packages.
TEST_F(PartitionUpdateTest, DISABLED_UpdateUnderTrace) {
  // The traced child takes its game folder from TRACED_GAME_DIR, which is set by the command in
  // the test below.
  const char* folder = std::getenv("TRACED_GAME_DIR");
  ASSERT_NE(folder, nullptr);
  app->launcherDirectory = [folder] { return std::string(folder); };
  ASSERT_TRUE(app->updatePartition(partition({listed(0), listed(1)})));
}

TEST_F(PartitionUpdateTest, FilesAndRecordReachTheDiskBeforeTheRecordNamesAPackage) {
  const fs::path traced = root.path() / "traced";
  fs::create_directory(traced);
  const fs::path trace = root.path() / "trace.txt";
  // LeakSanitizer cannot work under a tracer: a sanitised build checks the flushes without it.
  const std::string command =
      fmt::format("TRACED_GAME_DIR='{}' ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e signal=none -y -e trace=syncfs,fsync,rename,renameat,renameat2 "
                  "-o '{}' '{}' --gtest_also_run_disabled_tests "
                  "--gtest_filter=PartitionUpdateTest.DISABLED_UpdateUnderTrace > /dev/null 2>&1",
                  traced.string(), trace.string(), executablePath().value_or(""));
  if (std::system(command.c_str()) != 0) {
    if (!fs::exists(trace) || fs::is_empty(trace)) GTEST_SKIP() << "strace cannot trace here";
    FAIL() << "the traced update failed: " << readWholeFile(trace).value_or("");
  }
  const std::string calls = *readWholeFile(trace);
  // canonical resolves symlinks, so the folder matches the paths strace prints.
  const std::string folder = fs::canonical(traced).string();
  // The trailing quote matches only a rename whose path ends in partitions_local.json, not a
  // temporary name that starts with it.
  const std::string record = folder + "/partitions_local.json\"";

  // Each record write (two packages, then the version) comes after a flush of the game folder's file
  // system when it names a new package, and is followed by a flush of the folder that holds it.
  int records = 0;
  int syncsSinceRecord = 0;
  bool awaitingFolderFlush = false;
  for (const std::string_view line : splitAt(calls, "\n")) {
    if (line.find("syncfs(") != std::string_view::npos && line.find("<" + folder + ">") != std::string_view::npos) {
      ++syncsSinceRecord;
    } else if (line.find("rename") != std::string_view::npos && line.find(record) != std::string_view::npos) {
      EXPECT_FALSE(awaitingFolderFlush) << "record " << records << " was not flushed\n" << calls;
      ++records;
      // Only the first two record writes name a new package, so only they must follow exactly one
      // syncfs. The third only records the version.
      if (records <= 2) {
        EXPECT_EQ(syncsSinceRecord, 1) << "record " << records << " in\n" << calls;
      }
      syncsSinceRecord = 0;
      // After each record rename, an fsync of the game folder must come before the next record
      // rename.
      awaitingFolderFlush = true;
    } else if (awaitingFolderFlush && line.find("fsync(") != std::string_view::npos &&
               line.find("<" + folder + ">") != std::string_view::npos) {
      awaitingFolderFlush = false;
    }
  }
  // Two packages plus the version make three record writes.
  EXPECT_EQ(records, 3) << calls;
  EXPECT_FALSE(awaitingFolderFlush) << "the folder is flushed after the last record\n" << calls;
}

TEST_F(PartitionUpdateTest, PackageNamesLeavingTheGameDirectoryAreRefused) {
  // Covered: parent-folder steps with either slash, drive letters with or without a root, UNC
  // prefixes, and names meaning the folder itself. Each is refused with a message naming it.
  for (const std::string name : {"../p1.zip", "a/../../p1.zip", "..\\p1.zip", "a/../p1.zip", "C:\\p1.zip", "C:p1.zip",
                                 "\\\\server\\share\\p1.zip", "./", "."}) {
    auto updated = app->updatePartition(partition({{name, listed(0).Md5}}));
    ASSERT_FALSE(updated) << name;
    EXPECT_EQ(updated.error().message, "更新包 " + name + " 的路径无效，不能位于游戏目录之外");
  }
  // After all names, no request, event or file has appeared: root still holds only the game
  // folder, and that folder is empty.
  EXPECT_TRUE(mirror.packageRequests().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1) << "only the game folder";
  EXPECT_TRUE(fs::is_empty(game));
}

TEST_F(PartitionUpdateTest, FailuresNameThePackageAndRecordNothing) {
  // bad.zip holds fine.txt before an entry that climbs out with ../, which makes the whole archive
  // fail extraction.
  mirror.put("bad.zip", zipOfFiles({{"fine.txt", "fine"}, {"../evil.txt", "evil"}}));
  const struct {
    PartitionPackage package;
    std::string message;
    std::vector<std::string> left;  // files left in the game directory
  } cases[] = {
      {{"missing.zip", md5Hex("x")}, "下载更新包 missing.zip 失败: HTTP 404: " + mirror.base() + "/missing.zip", {}},
      {{"bad.zip", md5Hex(zipOfFiles({{"fine.txt", "fine"}, {"../evil.txt", "evil"}}))},
       "解压更新包 bad.zip 失败: ZIP 包含非法路径: ../evil.txt",
       {"bad.zip"}},  // refused whole: not even the entry before the bad one is written
  };
  for (const auto& c : cases) {
    TempDir fresh;
    // The lambda captures this iteration's fresh folder by reference and is replaced on every
    // iteration, so each case writes only into its own folder.
    app->launcherDirectory = [&] { return fresh.str(); };
    auto updated = app->updatePartition(partition({c.package}));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, c.message);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(fresh.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.message;
  }
}

// A dead mirror falls back to the patch address, with trailing slashes trimmed (base + "//" keeps
// base). A live second mirror wins over the patch address even when listed after a dead one. With
// no mirrors the patch address is used. With neither, the update fails and selectedBaseUrl stays
// empty.
TEST_F(PartitionUpdateTest, BaseUrlComesFromTheMirrorRaceElseThePatchAddressAndIsKept) {
  PackageMirror other;
  other.put("vrmt.txt", "[s1]\n");
  other.put("p1.zip", packages[0].bytes);
  const struct {
    std::vector<std::string> mirrors;
    std::string patchBaseUrl;
    std::string expected;  // the base packages come from and that is kept; "" for the error
  } cases[] = {
      {{deadBaseUrl()}, mirror.base() + "//", mirror.base()},
      {{deadBaseUrl(), other.base() + "/"}, mirror.base(), other.base()},
      {{}, mirror.base() + "/", mirror.base()},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    auto made = makeApp(c.mirrors, c.patchBaseUrl);
    made->launcherDirectory = [&] { return fresh.str(); };
    auto updated = made->updatePartition(partition({listed(0)}));
    // selectedBaseUrl is read under mu, the mutex the fixture also takes to set it.
    std::lock_guard lock(made->mu);
    if (c.expected.empty()) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().message, "未配置更新下载地址");
      EXPECT_EQ(made->selectedBaseUrl, "");
    } else {
      ASSERT_TRUE(updated) << updated.error().message;
      EXPECT_EQ(made->selectedBaseUrl, c.expected);
      EXPECT_EQ(*readWholeFile(fresh.path() / "shared.txt"), "from p1");
    }
  }
  // Only the live mirror in the second case is asked for p1.zip, exactly once.
  EXPECT_EQ(other.packageRequests(), std::vector<std::string>{"/files/p1.zip"});
}

// Both copies of the first name and the one copy of the second end. The names still match after
// trimming blanks, dropping a Windows or slash-separated folder prefix, and changing letter case.
// Blank entries are ignored, and a process with another name keeps running.
TEST_F(PartitionUpdateTest, ClosingProcessesEndsEachNameOnceWhateverItsSpelling) {
  const std::string first = uniqueExeName("close-A");
  const std::string second = uniqueExeName("close-b");
  const ProcessHandle a1 = running.start(first);
  const ProcessHandle a2 = running.start(first);
  const ProcessHandle b = running.start(second);
  const ProcessHandle bystander = running.start(uniqueExeName("close-c"));

  ASSERT_TRUE(closeProcessesBeforeUpdate({" C:\\Games\\" + first + " ", upperCase(first), "", "   ", "dir/" + second}));
  for (const auto& ended : {a1, a2, b}) {
    EXPECT_TRUE(endsWithin(ended, 5s));
    running.release(ended);
  }
  EXPECT_FALSE(endsWithin(bystander, 100ms));
  // Nothing of those names runs any more: "no such process" is success too.
  EXPECT_TRUE(closeProcessesBeforeUpdate({first, second}));
}

// After a full update, RepairUpdate deletes partitions_local.json but keeps launcher_version.txt.
// It asks the shell to quit once and starts the launcher executable in the game folder with no
// arguments. The stub script records that folder and the argument count.
TEST_F(PartitionUpdateTest, RepairForgetsEveryPackageAndStartsTheLauncherAgain) {
  const PartitionInfo p = partition({listed(0), listed(1)});
  ASSERT_TRUE(app->updatePartition(p));
  fs::path launcherVersion = game / "launcher_version.txt";
  std::ofstream(launcherVersion) << "ver=1.0\nmd5=abc\n";
  // The new launcher: a script that notes where it ran and with which arguments.
  const fs::path stub = processes.write("launcher.sh", "#!/bin/sh\npwd -P > \"$0.ran\"\necho \"$#\" >> \"$0.ran\"\n");
  fs::permissions(stub, fs::perms::owner_all);
  app->launcherExecutable = [&] { return stub.string(); };

  app->RepairUpdate();
  EXPECT_EQ(shell.quitRequested, 1);
  EXPECT_FALSE(fs::exists(game / "partitions_local.json"));
  EXPECT_TRUE(fs::exists(launcherVersion));
  const fs::path ran = stub.string() + ".ran";
  // Waits up to 5 s for the stub's output file, then 50 ms more so its second line is written.
  for (int i = 0; i < 250 && !fs::exists(ran); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
  // pwd -P prints the resolved folder, hence the canonical game path; the 0 is the argument count.
  EXPECT_EQ(*readWholeFile(ran), fs::canonical(game).string() + "\n0\n");

  mirror.clearRequests();
  // With the record gone, the next update downloads both packages again.
  ASSERT_TRUE(app->updatePartition(p));
  EXPECT_EQ(mirror.packageRequests(), (std::vector<std::string>{"/files/p1.zip", "/files/p2.zip"}));
}

}  // namespace
