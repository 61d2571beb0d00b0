/*
 * Tests the launcher's self-update on Linux, from the decision rule to a full run.
 * launcherNeedsUpdate is checked on a table of recorded and announced versions and checksums. The
 * PowerShell and shell updater scripts are checked as text; the shell one is also run against a
 * staged folder while a sleeping process stands in for the old launcher. LauncherCheckTest drives
 * checkLauncherUpdate against a local PackageMirror and compares the RecordingShell's events, the
 * version record and the folder contents. The last test spawns this test binary again as the old
 * launcher and watches the updater replace it after it exits.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/remote/version_signature.h"
#include "app/updates/local_state.h"
#include "app/updates/self_update.h"
#include "platform/files.h"
#include "platform/powershell_scripts.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/updater.h"
#include "platform/updater_linux.h"
#include "tests/support/package_mirror.h"
#include "tests/support/recording_shell.h"
#include "tests/support/signature_cases.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_packages.h"

// posix_spawn is given this environment, so the spawned old launcher inherits everything here plus
// the two variables the full test adds.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Events = std::vector<std::pair<std::string, Json>>;

// The status sent when the launcher is ready for use. It is the last event in each test here that
// expects it.
constexpr const char* kReady = "就绪，点击启动游戏选择分区";
// The first status of every check that has mirrors to try; an App with no mirrors configured never
// sends it.
constexpr const char* kSelecting = "正在选择最快线路...";

// Every event but the download progress, in order.
Events eventsWithoutProgress(const RecordingShell& shell) {
  Events events;
  // Progress events are dropped so that whole event lists can be compared with EXPECT_EQ. The one
  // test that cares about progress reads those payloads separately.
  for (const auto& e : shell.events()) {
    if (e.name != "launcherUpdateProgress") events.emplace_back(e.name, e.payload);
  }
  return events;
}

// The names and contents of every file below `folder`, links included as their targets' text.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Keys are relative to folder, and directories get a trailing slash and empty content, so an
    // empty directory still shows up in the map.
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      // Links are recorded by their target text after an arrow instead of being followed, so an
      // installed link shows as its own entry.
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      files[name + "/"] = "";
    } else {
      // A file that cannot be read appears as <unreadable> instead of stopping the snapshot.
      files[name] = readWholeFile(entry.path()).value_or("<unreadable>");
    }
  }
  return files;
}

// Returns true as soon as the condition holds, checking every 20 ms. It returns false only when a
// check fails after the deadline (15 s by default) has passed.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A launcher stand-in: a script that notes "<tag>" and the folder it was started in.
// The marker appears by a rename, so a test that sees it never reads it half-written.
std::string launcherScript(const std::string& tag, const fs::path& marker) {
  // Both file names go through shellQuoted, because the marker can sit beside folder names full of
  // spaces and quotes. The tag is inserted unquoted, so it must be a plain word such as old or
  // new.
  const std::string part = shellQuoted(marker.string() + ".part");
  return "#!/bin/sh\n{ echo " + tag + "; pwd; } > " + part + " && mv " + part + " " + shellQuoted(marker.string()) + "\n";
}

TEST(LauncherUpdateDecisionTest, ChecksumsDecideWhenBothAreKnownElseAnyVersionDifference) {
  struct Case {
    const char* recordedVer;
    const char* recordedMd5;
    const char* ver;
    const char* md5;
    bool update;
  };
  // Each row gives the recorded version and checksum, then the announced ones, then whether an
  // update is expected. When both checksums are known they decide, without regard to letter case;
  // otherwise any difference in the exact version text means an update.
  const Case cases[] = {
      {"1.0", "ABCDEF", "2.0", "abcdef", false},  // same checksum in another case: versions not compared
      {"2.0", "abcdef", "2.0", "abcdee", true},   // same version, other checksum
      {"1.0", "", "1.0.0", "abcdef", true},       // nothing recorded to compare: versions decide, byte by byte
      {"2.0", "", "1.9", "abcdef", true},         // an older announced version is installed too
      {"2.0", "", "2.0", "abcdef", false},
      {"", "", "1.0", "abcdef", true},            // no record at all
      {"V1", "", "v1", "abcdef", true},           // letter case counts in versions
      {"1.0", "abcdef", "1.1", "", true},         // no announced checksum: versions decide
      {"1.0", "abcdef", "1.0", "", false},
  };
  for (const Case& c : cases) {
    // Every row uses the same package name p.zip; only versions and checksums vary between rows.
    EXPECT_EQ(launcherNeedsUpdate({c.ver, c.md5, "p.zip"}, {c.recordedVer, c.recordedMd5}), c.update)
        << "recorded " << c.recordedVer << "/" << c.recordedMd5 << ", announced " << c.ver << "/" << c.md5;
  }
}

TEST(UpdaterScriptTest, ThirteenPowerShellLinesWithEveryPathQuoted) {
  // The paths contain Chinese text and an apostrophe. In PowerShell single-quoted strings an
  // apostrophe is written twice, as O''Neil in the expected text, and backslashes stay literal.
  const std::string text = updaterScriptText(4242, R"(D:\游戏\O'Neil\launcher_2.0.zip)", R"(D:\游戏\O'Neil)",
                                             R"(D:\游戏\O'Neil\苍翎.exe)", R"(D:\游戏\O'Neil\_launcher_update.ps1)");
  // The expected script first waits for process 4242 to disappear. It then expands the archive
  // over the launcher folder and deletes the zip whatever happened. It starts the launcher only on
  // success, and deletes itself after a short pause.
  EXPECT_EQ(text,
            "$targetPid = 4242\n"
            "while (Get-Process -Id $targetPid -ErrorAction SilentlyContinue) {\n"
            "    Start-Sleep -Milliseconds 500\n"
            "}\n"
            "$success = $false\n"
            "try {\n"
            "    Expand-Archive -LiteralPath 'D:\\游戏\\O''Neil\\launcher_2.0.zip' -DestinationPath 'D:\\游戏\\O''Neil' -Force\n"
            "    $success = $true\n"
            "} catch {}\n"
            "Remove-Item -LiteralPath 'D:\\游戏\\O''Neil\\launcher_2.0.zip' -Force -ErrorAction SilentlyContinue\n"
            "if ($success) { Start-Process -FilePath 'D:\\游戏\\O''Neil\\苍翎.exe' }\n"
            "Start-Sleep -Milliseconds 500\n"
            "Remove-Item -LiteralPath 'D:\\游戏\\O''Neil\\_launcher_update.ps1' -Force -ErrorAction SilentlyContinue");
  // powerShellScriptFile must prefix the three UTF-8 byte order mark bytes EF BB BF, the mark by
  // which Windows PowerShell reads a script's non-ASCII text as UTF-8.
  EXPECT_EQ(powerShellScriptFile(text).substr(0, 3), "\xEF\xBB\xBF");
}

// A launcher folder whose name no shell word survives unquoted, a staged update, and a process
// standing for the old launcher.
class UpdaterShellScriptTest : public testing::Test {
 protected:
  // The folder name contains a command substitution, backticks and double quotes. If the updater
  // script ever ran one of them, a file named pwned would appear in the root, which the install
  // test checks for. The staging folder's location comes from launcherStagingFolder.
  UpdaterShellScriptTest() : launcher(root.path() / "苍翎 O'Neil $(touch pwned) `touch pwned` \"x\""), staging(launcherStagingFolder(launcher.string())) {
    fs::create_directories(launcher / "data");
    // The installed launcher has a runnable script, a file the update does not touch (keep.txt), a
    // shared file the update replaces, and the downloaded zip the updater must delete.
    writeFile(launcher / "launcher", launcherScript("old", marker()), 0755);
    writeFile(launcher / "keep.txt", "kept", 0644);
    writeFile(launcher / "data/shared.txt", "old shared", 0644);
    writeFile(launcher / "launcher_2.0.zip", "package", 0644);
    // The staged copy replaces the launcher script and data/shared.txt and adds
    // data/sub/added.txt, so creating a new nested folder is tested too.
    fs::create_directories(staging / "data/sub");
    writeFile(staging / "launcher", launcherScript("new", marker()), 0755);
    writeFile(staging / "data/shared.txt", "new shared", 0644);
    writeFile(staging / "data/sub/added.txt", "added", 0644);
  }
  ~UpdaterShellScriptTest() override {
    if (oldLauncher.pid > 0) {
      kill(oldLauncher.pid, SIGKILL);
      waitProcess(oldLauncher);
    }
  }

  static void writeFile(const fs::path& path, const std::string& content, unsigned mode) {
    // An ASSERT inside this void helper only returns from the helper on failure; the calling test
    // keeps running.
    ASSERT_TRUE(writeFileAtomic(path, content, mode));
  }
  fs::path marker() const { return root.path() / "started"; }
  fs::path script() const { return launcher / kUpdaterScriptName; }

  // Starts the updater for the old launcher's process and checks that it waits for it.
  ProcessHandle startAndEndOldLauncher() {
    // sleep 60 stands in for the old launcher; its pid is written into the script as the process
    // the updater waits for.
    auto sleeper = startProcess("/bin/sleep", {"60"}, root.str());
    EXPECT_TRUE(sleeper);
    oldLauncher = *sleeper;
    const std::string text = updaterShellScriptText(oldLauncher.pid, staging.string(), launcher.string(),
                                                    (launcher / "launcher_2.0.zip").string(),
                                                    (launcher / "launcher").string(), script().string());
    // Mode 0644 is enough, because the script is handed to /bin/sh as an argument rather than
    // executed directly.
    EXPECT_TRUE(writeFileAtomic(script(), text, 0644));
    auto updater = startProcess("/bin/sh", {script().string()}, launcher.string());
    EXPECT_TRUE(updater);

    // 1.2 s gives the updater time to act if it did not wait; the checks below then show that it
    // has touched nothing yet.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(fs::exists(script())) << "the updater must wait while the old launcher runs";
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_EQ(readWholeFile(launcher / "data/shared.txt").value_or(""), "old shared");

    kill(oldLauncher.pid, SIGKILL);
    waitProcess(oldLauncher);
    // Clearing the handle keeps the destructor from killing the same pid again after it has been
    // reaped.
    oldLauncher = {};
    // The updater must exit with 0 even when the install fails, since the failure test goes
    // through this helper too.
    EXPECT_EQ(waitProcess(*updater), 0);
    return *updater;
  }

  TempDir root;
  fs::path launcher;
  fs::path staging;
  ProcessHandle oldLauncher;
};

TEST_F(UpdaterShellScriptTest, InstallsTheStagedFilesThenStartsTheNewLauncherAndCleansUp) {
  startAndEndOldLauncher();
  ASSERT_TRUE(waitFor([&] { return fs::exists(marker()); }));
  // The new launcher's marker must name the launcher folder as its working directory, so the
  // updater starts it from there.
  EXPECT_EQ(readWholeFile(marker()).value_or(""), "new\n" + launcher.string() + "\n");
  // The snapshot lists everything left in the folder. The zip, the updater script and the staging
  // copy must therefore all be gone, while keep.txt survives unchanged.
  EXPECT_EQ(snapshot(launcher), (std::map<std::string, std::string>{
                                    {"data/", ""},
                                    {"data/shared.txt", "new shared"},
                                    {"data/sub/", ""},
                                    {"data/sub/added.txt", "added"},
                                    {"keep.txt", "kept"},
                                    {"launcher", launcherScript("new", marker())},
                                }));
  struct stat info {};
  ASSERT_EQ(stat((launcher / "launcher").c_str(), &info), 0);
  // The replaced launcher keeps its executable mode 0755.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // snapshot keys are relative names, so a file pwned directly in the root would show up as the
  // key "pwned".
  EXPECT_EQ(snapshot(root.path()).count("pwned"), 0u) << "a path was run as a command";
}

TEST_F(UpdaterShellScriptTest, AFailedInstallDoesNotStartTheLauncherButStillCleansUp) {
  // A staged folder where the installed launcher has a file: it cannot be put in place.
  fs::create_directories(staging / "keep.txt");
  writeFile(staging / "keep.txt/inner", "x", 0644);
  startAndEndOldLauncher();
  // An extra wait gives a wrongly started launcher time to write its marker before the checks run.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker())) << "no launcher may start after a failed install";
  EXPECT_FALSE(fs::exists(launcher / "launcher_2.0.zip"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(script()));
  // The installed keep.txt keeps its content although the staged folder of the same name could not
  // replace it.
  EXPECT_EQ(readWholeFile(launcher / "keep.txt").value_or(""), "kept");
}

// A launcher folder, a mirror announcing launcher 2.0 and the App checking it.
class LauncherCheckTest : public testing::Test {
 protected:
  // The package zip holds only the new launcher script, with mode 0100755 (a regular file with
  // 0755). The announced md5 is that of these exact zip bytes, so the check downloads and accepts
  // it unless a test announces something else.
  LauncherCheckTest() : launcher(root.path() / "launcher") {
    fs::create_directories(launcher);
    root.write("launcher/launcher", launcherScript("old", root.path() / "started"));
    // packageBytes is kept so tests can announce its checksum or serve it under other names.
    packageBytes = zipBytes({{"launcher", launcherScript("new", root.path() / "started"), 0100755}});
    mirror.put("launcher_2.0.zip", packageBytes);
    announce("[launcher]\nver=2.0\nmd5=" + md5Hex(packageBytes) + "\npackage=launcher_2.0.zip\n");
    // The mirror is given with a trailing slash. The expected events and selectedBaseUrl use the
    // address without it.
    app = NewApp(Json{{"Mirrors", {mirror.base() + "/"}}, {"PatchLocalMd5FileName", "vrmt.txt"}}.dump());
    // These callbacks point the check at the temporary folder and its launcher script.
    app->launcherDirectory = [this] { return launcher.string(); };
    app->launcherExecutable = [this] { return std::optional<std::string>((launcher / "launcher").string()); };
    // Events and quit requests reach the RecordingShell through ctx.
    app->ctx = &shell;
  }

  // A server section s1 follows every announcement, so a test can confirm that the whole version
  // file was kept.
  void announce(const std::string& section) { mirror.put("vrmt.txt", section + "\n[s1]\nname=一区\n"); }
  // <missing> tells an absent record apart from an empty one.
  std::string record() const { return readWholeFile(launcher / "launcher_version.txt").value_or("<missing>"); }
  // Builds the two events every check that reaches a mirror begins with, the selecting status and
  // the connected mirror, followed by rest.
  Events checking(std::initializer_list<std::pair<std::string, Json>> rest) const {
    Events events{{"status", kSelecting}, {"status", "已连接线路：" + mirror.base()}};
    events.insert(events.end(), rest);
    return events;
  }

  TempDir root;
  fs::path launcher;
  PackageMirror mirror;
  std::string packageBytes;
  RecordingShell shell;
  std::unique_ptr<App> app;
};

TEST_F(LauncherCheckTest, CurrentLauncherOnlyRewritesTheRecord) {
  // The record uses other key case and CRLF line ends. The check must still read it, and it
  // rewrites the record below with the announced values, in lower-case keys and LF line ends.
  root.write("launcher/launcher_version.txt", "VER=1.0\r\nMd5=" + md5Hex(packageBytes) + "\r\n");
  // Upper-case checksum in the section: still the same package.
  std::string upper = md5Hex(packageBytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  announce("[launcher]\nver=2.0\nmd5=" + upper + "\npackage=launcher_2.0.zip\n");
  app->checkLauncherUpdate();
  EXPECT_EQ(eventsWithoutProgress(shell), checking({{"version", "启动器版本：2.0"}, {"status", kReady}}));
  EXPECT_EQ(record(), "ver=2.0\nmd5=" + upper + "\n");
  // No package is requested: the checksums match even though the recorded version is older.
  EXPECT_EQ(mirror.packageRequests(), std::vector<std::string>{});
  EXPECT_EQ(shell.quitRequested, 0);
  // mu is held while reading selectedBaseUrl and versionContent, which the check filled in.
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->selectedBaseUrl, mirror.base());
  EXPECT_NE(app->versionContent.find("[s1]"), std::string::npos);
}

TEST_F(LauncherCheckTest, WithoutAUsableLauncherSectionTheLauncherIsReady) {
  root.write("launcher/launcher_version.txt", "ver=1.0\n");
  // Three sections that lead to no update: no launcher section at all, an empty ver, and a
  // capitalised section name without ver.
  for (const std::string section : {"[other]\nver=2.0\n", "[launcher]\nver=\nmd5=abc\npackage=x.zip\n", "[Launcher]\nmd5=abc\n"}) {
    // A fresh RecordingShell for each section keeps the events of one round out of the next.
    RecordingShell fresh;
    app->ctx = &fresh;
    announce(section);
    app->checkLauncherUpdate();
    EXPECT_EQ(eventsWithoutProgress(fresh), checking({{"status", kReady}})) << section;
    EXPECT_EQ(record(), "ver=1.0\n") << "the record is not touched";
  }
}

TEST_F(LauncherCheckTest, NoMirrorOrNoAnsweringMirrorLeavesTheLauncherUsable) {
  // An App with no mirrors configured reports ready straight away.
  auto unconfigured = NewApp("{}");
  unconfigured->ctx = &shell;
  unconfigured->checkLauncherUpdate();
  EXPECT_EQ(eventsWithoutProgress(shell), (Events{{"status", kReady}}));

  RecordingShell second;
  // A mirror path that serves nothing makes every mirror fail. selectedBaseUrl stays empty, and
  // the status says the launcher can still be used.
  auto unanswered = NewApp(Json{{"Mirrors", {mirror.base() + "/nothing-here"}}, {"PatchLocalMd5FileName", "vrmt.txt"}}.dump());
  unanswered->ctx = &second;
  unanswered->checkLauncherUpdate();
  EXPECT_EQ(eventsWithoutProgress(second), (Events{{"status", kSelecting}, {"status", "所有线路均不可用，可继续使用"}}));
  std::lock_guard lock(unanswered->mu);
  EXPECT_EQ(unanswered->selectedBaseUrl, "");
}

TEST_F(LauncherCheckTest, WithSigningOnAForgedFileNeverUpdatesTheLauncher) {
  root.write("launcher/launcher_version.txt", "ver=1.0\n");
  const SignatureFixture f = makeSignatureFixture();
  // The signature covers other text than the served vrmt.txt, so it cannot match. The expected
  // requests show that the signature was fetched and no package was.
  mirror.put("vrmt.txt.sig", signVersionFile(f.pem, "[launcher]\nver=1.0\n", 1, std::nullopt).value());
  auto signing = NewApp(Json{{"Mirrors", {mirror.base()}},
                             {"PatchLocalMd5FileName", "vrmt.txt"},
                             {"VersionFileKeys", {base64Encode(f.publicKey)}}}.dump());
  signing->launcherDirectory = [this] { return launcher.string(); };
  signing->ctx = &shell;
  signing->checkLauncherUpdate();
  EXPECT_EQ(eventsWithoutProgress(shell),
            (Events{{"status", kSelecting}, {"status", "所有线路的版本信息均未通过校验（签名无效: 版本文件与签名不符），可继续使用"}}));
  EXPECT_EQ(mirror.packageRequests(), std::vector<std::string>{"/files/vrmt.txt.sig"});
  EXPECT_EQ(record(), "ver=1.0\n");
  EXPECT_EQ(shell.quitRequested, 0);
  std::lock_guard lock(signing->mu);
  // A rejected version file is not kept.
  EXPECT_EQ(signing->versionContent, "");
}

TEST_F(LauncherCheckTest, FailedUpdatesReportTheCauseEnableLaunchingAndLeaveTheFolderAlone) {
  const std::string md5 = md5Hex(packageBytes);
  // escaping contains an entry that climbs out of the folder, and linking contains a symbolic link
  // entry (mode 0120777). Both are rejected only after download, when the package is inspected.
  const std::string escaping = zipOfFiles({{"launcher", "new"}, {"../escaped.txt", "outside"}});
  const std::string linking = zipBytes({{"launcher", "new"}, {"link", "/etc", 0120777}});
  mirror.put("escaping.zip", escaping);
  mirror.put("linking.zip", linking);
  struct Case {
    std::string section;
    std::string cause;
    bool downloads;
  };
  // Each case gives the tail of the section, the expected cause and whether the package is
  // downloaded. Bad names and missing settings are caught before any download; a missing file, a
  // wrong checksum and bad content are caught after it.
  const Case cases[] = {
      {"md5=" + md5 + "\npackage=missing.zip", "HTTP 404: " + mirror.base() + "/missing.zip", true},
      {"md5=" + md5Hex("other") + "\npackage=launcher_2.0.zip", "更新包 MD5 校验失败", true},
      {"md5=" + md5 + "\nsha256=" + sha256Hex("other") + "\npackage=launcher_2.0.zip", "更新包 MD5 校验失败", true},
      {"md5=" + md5 + "\npackage=../launcher_2.0.zip", "启动器更新包名 ../launcher_2.0.zip 指向启动器目录之外", false},
      {"md5=" + md5 + "\npackage=C:\\launcher_2.0.zip", "启动器更新包名 C:\\launcher_2.0.zip 指向启动器目录之外", false},
      {"package=launcher_2.0.zip", "远程未配置启动器更新包的 MD5（[launcher] md5=）", false},
      {"md5=" + md5, "远程未配置启动器更新包名（[launcher] package=）", false},
      {"md5=" + md5Hex(escaping) + "\npackage=escaping.zip", "检查启动器更新包失败: ZIP 包含非法路径: ../escaped.txt", true},
      {"md5=" + md5Hex(linking) + "\npackage=linking.zip", "检查启动器更新包失败: ZIP 包含不支持的符号链接: link", true},
  };
  // The whole root is snapshotted once, so every case can prove that nothing was written, the
  // version record included.
  const auto before = snapshot(root.path());
  for (const Case& c : cases) {
    RecordingShell fresh;
    app->ctx = &fresh;
    mirror.clearRequests();
    announce("[launcher]\nver=2.0\n" + c.section + "\n");
    app->checkLauncherUpdate();
    // Every failure disables launching while updating, reports the cause, and then enables
    // launching again.
    EXPECT_EQ(eventsWithoutProgress(fresh), checking({{"version", "启动器版本：2.0"},
                                                      {"status", "发现新版本 2.0，正在更新启动器..."},
                                                      {"launchEnabled", false},
                                                      {"status", "启动器更新失败: " + c.cause},
                                                      {"launchEnabled", true}}))
        << c.section;
    // A download counts as exactly one package request, and the cases stopped before downloading
    // make none.
    EXPECT_EQ(mirror.packageRequests().size(), c.downloads ? 1u : 0u) << c.section;
    EXPECT_EQ(snapshot(root.path()), before) << c.section;
    EXPECT_EQ(fresh.quitRequested, 0);
  }
}

TEST_F(LauncherCheckTest, PackageNamesReachTheMirrorExactly) {
  // The mirror serves each name alone; a checksum that does not match stops the update right after
  // the download, so a name that arrived altered shows as "HTTP 404" instead.
  for (const std::string name : {"launcher 2.0.zip", "a#b.zip", "a?b=1.zip", "100%.zip", "a%20b.zip", "ctl\x01\x7f.zip",
                                 "\xE5\x90\xAF\xE5\x8A\xA8.zip", "\xC6\xF4.zip"}) {
    // The names include a space, URL delimiters, percent signs, control bytes and raw non-ASCII
    // bytes, so any encoding mistake changes the requested path.
    RecordingShell fresh;
    app->ctx = &fresh;
    mirror.clearRequests();
    mirror.put(name, packageBytes);
    announce("[launcher]\nver=2.0\nmd5=" + md5Hex("other") + "\npackage=" + name + "\n");
    app->checkLauncherUpdate();
    EXPECT_EQ(mirror.packageRequests(), std::vector<std::string>{"/files/" + name});
    // Event 5 is the failure status. The list runs: selecting (0), connected (1), version (2),
    // updating (3), launchEnabled false (4), cause (5).
    EXPECT_EQ(eventsWithoutProgress(fresh).at(5).second, "启动器更新失败: 更新包 MD5 校验失败") << name;
  }
}

TEST_F(LauncherCheckTest, APackageLargerThanTheFreeSpaceFailsBeforeDownloading) {
  // A file system of 1 MiB; where it cannot be mounted, the test is skipped with the reason.
  SmallFileSystem disk(1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  app->launcherDirectory = [&] { return disk.path().string(); };
  // Incompressible content keeps the package about as large as its 2 MiB payload, twice the size
  // of the disk.
  const std::string big = zipBytes({{"launcher", incompressibleBytes(2 * 1024 * 1024), 0100755}});
  mirror.put("launcher_2.0.zip", big);
  announce("[launcher]\nver=2.0\nmd5=" + md5Hex(big) + "\npackage=launcher_2.0.zip\n");

  app->checkLauncherUpdate();
  EXPECT_EQ(eventsWithoutProgress(shell).at(5).second, "启动器更新失败: 磁盘空间不足：需要 2.0 MB，可用 1.0 MB");
  // Failing before the download leaves the small disk empty, with not even a partial package
  // written.
  EXPECT_TRUE(fs::is_empty(disk.path()));
  EXPECT_EQ(shell.quitRequested, 0);
}

// The test program itself, started again, plays the old launcher: it runs the check against the
// mirror, starts the updater and asks to quit. Only run by the test below.
TEST(SelfUpdateOldLauncher, DISABLED_ChecksUpdatesAndQuits) {
  // The DISABLED_ prefix keeps normal runs from picking this test up. FullSelfUpdateTest runs it
  // with --gtest_also_run_disabled_tests and passes the folder and the mirror through these
  // variables.
  const char* folder = std::getenv("OLD_LAUNCHER_DIR");
  const char* base = std::getenv("OLD_LAUNCHER_MIRROR");
  ASSERT_TRUE(folder && base) << "started by FullSelfUpdateTest only";
  RecordingShell shell;
  auto app = NewApp(Json{{"Mirrors", {base}}, {"PatchLocalMd5FileName", "vrmt.txt"}}.dump());
  app->launcherDirectory = [folder] { return std::string(folder); };
  app->launcherExecutable = [folder] { return std::optional<std::string>((fs::path(folder) / "launcher").string()); };
  app->ctx = &shell;
  app->checkLauncherUpdate();

  // A successful check ends with launching disabled and no ready status, since the updater takes
  // over from here.
  EXPECT_EQ(eventsWithoutProgress(shell), (Events{{"status", kSelecting},
                                                  {"status", std::string("已连接线路：") + base},
                                                  {"version", "启动器版本：2.0"},
                                                  {"status", "发现新版本 2.0，正在更新启动器..."},
                                                  {"launchEnabled", false}}));
  const auto progress = shell.payloads("launcherUpdateProgress");
  ASSERT_FALSE(progress.empty());
  // The last progress event reports 100 percent at 0 B/s.
  EXPECT_EQ(progress.back(), (Json{{"percent", 100.0}, {"speed", "0 B/s"}}));
  // Exactly one quit request: the old launcher has to exit so that the updater can replace its
  // files.
  EXPECT_EQ(shell.quitRequested, 1);
}

TEST(FullSelfUpdateTest, TheOldLauncherQuitsAndTheUpdaterInstallsAndStartsTheNewOne) {
  TempDir root;
  // The folder name contains Chinese text and an apostrophe, so the real updater script has to
  // quote it.
  const fs::path launcher = root.path() / "苍翎 O'Neil";
  const fs::path marker = root.path() / "started";
  fs::create_directories(launcher);
  root.write("苍翎 O'Neil/launcher", launcherScript("old", marker));
  // settings_local.json is not in the package and must survive the update.
  root.write("苍翎 O'Neil/settings_local.json", "{}");
  // The package also has an explicit directory entry data/ and a file inside that directory.
  const std::string package = zipBytes({{"launcher", launcherScript("new", marker), 0100755}, {"data/", "", std::nullopt, true},
                                        {"data/readme.txt", "2.0"}});
  PackageMirror mirror;
  mirror.put("launcher_2.0.zip", package);
  mirror.put("vrmt.txt", "[launcher]\nver=2.0\nmd5=" + md5Hex(package) + "\npackage=launcher_2.0.zip\n");

  // The test binary runs itself again through /proc/self/exe to play the old launcher.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string dirVariable = "OLD_LAUNCHER_DIR=" + launcher.string();
  const std::string mirrorVariable = "OLD_LAUNCHER_MIRROR=" + mirror.base();
  std::vector<char*> env;
  // The child inherits the whole environment plus the two variables. The vector holds pointers
  // into environ and into the two strings, which stay alive until posix_spawn returns.
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(dirVariable.c_str()));
  env.push_back(const_cast<char*>(mirrorVariable.c_str()));
  env.push_back(nullptr);
  // Only the disabled old-launcher test runs in the child.
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=SelfUpdateOldLauncher.*"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t old = -1;
  ASSERT_EQ(posix_spawn(&old, self.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);

  // The old launcher has ended but its process id still stands until it is reaped: the updater waits.
  siginfo_t ended{};
  // waitid with WNOWAIT reports the exit without reaping the child. CLD_EXITED with status 0 means
  // the child's own gtest run passed.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(old), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ended.si_code, CLD_EXITED);
  EXPECT_EQ(ended.si_status, 0) << "the old launcher's own checks failed";
  // The old launcher writes the new record before it quits, while the new files are still only
  // staged.
  EXPECT_EQ(readWholeFile(launcher / "launcher_version.txt").value_or(""), "ver=2.0\nmd5=" + md5Hex(package) + "\n")
      << "the record names the new version before anything is installed";
  // After 1.2 s the script, the zip and the staged copy must still exist and the new launcher must
  // not have started, which shows that the updater waits on the unreaped pid.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(fs::exists(launcher / "_launcher_update.sh"));
  EXPECT_TRUE(fs::exists(launcher / "launcher_2.0.zip"));
  EXPECT_EQ(readWholeFile(launcher / "_launcher_update_staging/data/readme.txt").value_or(""), "2.0") << "staged, checked";
  EXPECT_FALSE(fs::exists(marker));

  int status = 0;
  // Reaping frees the pid. The updater then installs the files, starts the new launcher and
  // deletes its script, and waitFor watches for both of the last two.
  ASSERT_EQ(waitpid(old, &status, 0), old);
  ASSERT_TRUE(waitFor([&] { return fs::exists(marker) && !fs::exists(launcher / "_launcher_update.sh"); }));
  EXPECT_EQ(readWholeFile(marker).value_or(""), "new\n" + launcher.string() + "\n");
  // Only the installed files, the record and the kept settings remain; the zip, the staging folder
  // and the script are gone.
  EXPECT_EQ(snapshot(launcher), (std::map<std::string, std::string>{
                                    {"data/", ""},
                                    {"data/readme.txt", "2.0"},
                                    {"launcher", launcherScript("new", marker)},
                                    {"launcher_version.txt", "ver=2.0\nmd5=" + md5Hex(package) + "\n"},
                                    {"settings_local.json", "{}"},
                                }));
}

}  // namespace
