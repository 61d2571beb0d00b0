/*
 * Tests DownloadClient, which reads a version file from the patch base address and takes the
 * package name, MD5 and version from its client section. It then ends the listed running
 * processes, downloads the package to a temporary file beside the launcher files, checks it and
 * extracts it into the launcher directory. A fixture serves a five-object archive from a local
 * PackageMirror and starts a uniquely named process listed as one to end before updating. Tests
 * cover the progress event sequence, bad version files, signature checking, failed downloads that
 * keep the old files, exact package names in requests, the free-space check, and two downloads
 * running one after the other.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/remote/version_signature.h"
#include "app/updates/client_download.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/named_processes.h"
#include "tests/support/package_mirror.h"
#include "tests/support/recording_shell.h"
#include "tests/support/signature_cases.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_packages.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds a version file with one partition and a client section whose header spelling the caller
// chooses. Downloads succeed with both [CLIENT] and [client].
std::string clientSection(const std::string& header, const std::string& package, const std::string& md5, const std::string& ver) {
  return "[s1]\nname=一区\n" + header + "\npackage=" + package + "\nmd5=" + md5 + "\nver=" + ver + "\n";
}

class ClientDownloadTest : public testing::Test {
 protected:
  // running tracks processes started from the processes directory. The archive's own MD5 goes into
  // the version file, so the default download passes its check.
  ClientDownloadTest() : running(processes.path()) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 5; ++i) files.emplace_back("package/objects" + std::to_string(i) + ".pkg", "base " + std::to_string(i));
    files.emplace_back("lztqol.exe", "client");
    archive = zipOfFiles(files);
    mirror.put("full.zip", archive);
    mirror.put("vrmt.txt", clientSection("[CLIENT]", "full.zip", md5Hex(archive), "3.1"));
    app = makeApp(mirror.base() + "/");
  }

  // Mirrors is set to an address the test never serves; the tests check requests only on the patch
  // mirror.
  std::unique_ptr<App> makeApp(const std::string& patchBaseUrl, const std::vector<std::string>& keys = {}) {
    auto made = NewApp(Json{{"PatchBaseUrl", patchBaseUrl},
                            {"PatchLocalMd5FileName", "vrmt.txt"},
                            {"Mirrors", {"http://127.0.0.1:9/unused"}},
                            {"VersionFileKeys", keys}}.dump());
    made->launcherDirectory = [this] { return launcher.str(); };
    made->ctx = &shell;
    // The blocker name is the process DownloadClient must end before it replaces files.
    made->processesEndedBeforeUpdate = {blocker};
    return made;
  }

  // Returns the sorted relative paths of all regular files, so comparisons do not depend on
  // directory order.
  std::vector<std::string> launcherFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(launcher.path())) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), launcher.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir launcher;
  TempDir processes;
  NamedProcesses running;
  std::string blocker = uniqueExeName("client-blocker");
  PackageMirror mirror;
  std::string archive;
  RecordingShell shell;
  std::unique_ptr<App> app;
};

TEST(ClientPackageNameTest, OnlyBareFileNames) {
  const struct {
    const char* name;
    bool bare;
  } cases[] = {
      {"full.zip", true},   {"客户端 完整版.zip", true}, {"client/full.zip", false}, {"client\\full.zip", false},
      {"C:full.zip", false}, {"C:\\full.zip", false},     {"/full.zip", false},       {"\\\\server\\share\\full.zip", false},
      {"client..zip", false}, {"..", false},              {"full.zip/", false},
  };
  // A bare name has no separator of either kind, no drive prefix, no ".." and no trailing slash;
  // spaces and non-ASCII letters are allowed.
  for (const auto& c : cases) EXPECT_EQ(isBareClientPackageName(c.name), c.bare) << c.name;
}

TEST_F(ClientDownloadTest, DownloadsChecksAndExtractsFromThePatchAddressOnly) {
  const ProcessHandle game = running.start(blocker);
  {
    std::lock_guard lock(app->mu);
    // A different selected mirror is set to show that the download neither uses it nor changes it.
    app->selectedBaseUrl = "http://127.0.0.1:9/elsewhere";
  }
  bool downloadFileSeen = false;
  // While the package request is being served, this polls up to 250 times at 20 ms for the
  // .downloading file, proving the body goes to a temporary file while it arrives.
  mirror.setMidway([&](const std::string& path) {
    for (int i = 0; i < 250 && path == "/files/full.zip" && !downloadFileSeen; ++i) {
      downloadFileSeen = fs::is_regular_file(launcher.path() / "full.zip.downloading");
      std::this_thread::sleep_for(20ms);
    }
  });

  auto version = app->DownloadClient();
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "3.1");
  // Exactly two requests are made: the version file, then the package.
  EXPECT_EQ(mirror.requests(), (std::vector<std::string>{"/files/vrmt.txt", "/files/full.zip"}));
  EXPECT_TRUE(downloadFileSeen);
  EXPECT_EQ(launcherFiles(), (std::vector<std::string>{"lztqol.exe", "package/objects1.pkg", "package/objects2.pkg",
                                                       "package/objects3.pkg", "package/objects4.pkg", "package/objects5.pkg"}))
      << "the archive is extracted, the download file is gone and no record is written";
  EXPECT_EQ(*readWholeFile(launcher.path() / "package/objects3.pkg"), "base 3");
  // endsWithin checks that the blocker process has ended; release then frees its handle.
  EXPECT_TRUE(endsWithin(game, 5s)) << "the running game was ended first";
  running.release(game);
  std::lock_guard lock(app->mu);
  EXPECT_EQ(app->selectedBaseUrl, "http://127.0.0.1:9/elsewhere");
}

TEST_F(ClientDownloadTest, EventsInOrder) {
  ASSERT_TRUE(app->DownloadClient());
  const auto events = shell.payloads("clientDownloadProgress");
  ASSERT_EQ(events.size(), shell.events().size());
  ASSERT_GE(events.size(), 6u);

  // The expected order is one download start event, progress events with a speed ending in /s, a
  // last one at 100 with "0 B/s", an extraction start, extraction progress events with a fixed
  // speed text, and a final completion event with an empty speed.
  size_t i = 0;
  EXPECT_EQ(events[i++], (Json{{"percent", 0.0}, {"speed", ""}, {"status", "正在下载客户端：full.zip"}}));
  size_t downloads = 0;
  // Download progress stops at the first event with an empty speed, which is the extraction start.
  for (; i < events.size() && events[i]["speed"] != ""; ++i, ++downloads) {
    const double percent = events[i]["percent"];
    EXPECT_EQ(events[i]["status"], fmt::format("正在下载客户端：{:.1f}%", percent));
    EXPECT_TRUE(events[i]["speed"].get<std::string>().ends_with("/s"));
  }
  EXPECT_GE(downloads, 2u) << "the declared length reached, then the last report";
  EXPECT_EQ(events[i - 1], (Json{{"percent", 100.0}, {"speed", "0 B/s"}, {"status", "正在下载客户端：100.0%"}}));
  ASSERT_LT(i, events.size());
  EXPECT_EQ(events[i++], (Json{{"percent", 0.0}, {"speed", ""}, {"status", "正在解压客户端：full.zip"}}));
  size_t extractions = 0;
  // Every remaining event except the last is extraction progress, and the last of these must reach
  // 100.
  for (; i + 1 < events.size(); ++i, ++extractions) {
    const double percent = events[i]["percent"];
    EXPECT_EQ(events[i]["speed"], "解压中");
    EXPECT_EQ(events[i]["status"], fmt::format("正在解压客户端：{:.1f}%", percent));
  }
  EXPECT_GE(extractions, 2u);
  EXPECT_EQ(events[i - 1]["percent"], 100.0);
  EXPECT_EQ(events[i], (Json{{"percent", 100.0}, {"speed", ""}, {"status", "客户端解压完成"}}));
}

TEST_F(ClientDownloadTest, RemoteVersionFileProblems) {
  const std::string md5 = md5Hex(archive);
  const struct {
    std::string versionFile;  // empty: not served
    std::string message;
  } cases[] = {
      {"", "读取远程配置失败: HTTP 404"},
      {"[s1]\nname=一区\n", "远程配置的 [client] 必须包含 package、md5、ver"},
      {clientSection("[client]", "", md5, "3.1"), "远程配置的 [client] 必须包含 package、md5、ver"},
      {clientSection("[client]", "full.zip", "", "3.1"), "远程配置的 [client] 必须包含 package、md5、ver"},
      {clientSection("[client]", "full.zip", md5, ""), "远程配置的 [client] 必须包含 package、md5、ver"},
      {clientSection("[client]", "client/full.zip", md5, "3.1"), "客户端包名无效"},
      {clientSection("[client]", "C:full.zip", md5, "3.1"), "客户端包名无效"},
      {clientSection("[client]", "client..zip", md5, "3.1"), "客户端包名无效"},
  };
  // The game is started once and must survive every case, because each error comes from reading or
  // checking the version file before any process is ended.
  const ProcessHandle game = running.start(blocker);
  for (const auto& c : cases) {
    if (c.versionFile.empty()) {
      mirror.remove("vrmt.txt");
    } else {
      mirror.put("vrmt.txt", c.versionFile);
    }
    auto version = app->DownloadClient();
    ASSERT_FALSE(version) << c.versionFile;
    EXPECT_EQ(version.error().message, c.message) << c.versionFile;
  }
  EXPECT_FALSE(endsWithin(game, 100ms)) << "nothing is ended before the version file is found usable";
  // Nothing past the version file was requested, no event was sent and no file was written.
  EXPECT_TRUE(mirror.packageRequests().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(launcherFiles().empty());

  // An unreachable address gives the read prefix followed by a nonempty cause.
  auto unreachable = makeApp("http://127.0.0.1:9/files")->DownloadClient();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("读取远程配置失败: ")) << unreachable.error().message;
  EXPECT_GT(unreachable.error().message.size(), std::string("读取远程配置失败: ").size());

  // An empty patch address fails with its own message.
  auto unconfigured = makeApp("")->DownloadClient();
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().message, "未配置客户端下载地址");
}

TEST_F(ClientDownloadTest, WithSigningOnOnlyAVerifiedVersionFileIsUsed) {
  const SignatureFixture f = makeSignatureFixture();
  const std::string genuine = clientSection("[client]", "full.zip", md5Hex(archive), "3.1");
  mirror.put("vrmt.txt", genuine);
  // A public key in the configuration turns on signature checking of the version file.
  app = makeApp(mirror.base(), {base64Encode(f.publicKey)});

  auto missing = app->DownloadClient();
  ASSERT_FALSE(missing);
  // Without a .sig file the version file is refused.
  EXPECT_EQ(missing.error().message, "读取远程配置失败: 缺少签名文件: HTTP 404");

  // The signature, with serial 3, covers the genuine text, but the served text names another
  // version, so the check fails.
  mirror.put("vrmt.txt.sig", signVersionFile(f.pem, genuine, 3, std::nullopt).value());
  mirror.put("vrmt.txt", clientSection("[client]", "full.zip", md5Hex(archive), "6.6"));
  auto forged = app->DownloadClient();
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "读取远程配置失败: 签名无效: 版本文件与签名不符");
  // Each refused check fetched the signature, and neither went on to the package.
  EXPECT_EQ(mirror.packageRequests(), (std::vector<std::string>{"/files/vrmt.txt.sig", "/files/vrmt.txt.sig"}));
  EXPECT_TRUE(launcherFiles().empty());

  mirror.put("vrmt.txt", genuine);
  auto version = app->DownloadClient();
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "3.1");
  // Accepting the file records its key with serial 3 in the launcher directory.
  EXPECT_EQ(readAcceptedSerials(launcher.path()), (AcceptedSerials{{f.publicKey, 3}}));
}

TEST_F(ClientDownloadTest, FailedDownloadsLeaveTheGameFilesAndNoDownloadFile) {
  const std::string oldBase = "old base";
  const struct {
    std::string served;  // what the mirror has as full.zip; empty: nothing
    std::string md5;
    std::string message;
    std::string objects1;  // package/objects1.pkg afterwards
    std::string sha256;    // the section's sha256, if any
  } cases[] = {
      {archive, md5Hex("another archive"), "客户端包 MD5 校验失败，请重试", oldBase},
      {archive, md5Hex(archive), "客户端包 MD5 校验失败，请重试", oldBase, sha256Hex("another archive")},
      {"", md5Hex(archive), "下载客户端失败: HTTP 404: " + mirror.base() + "/full.zip", oldBase},
      {zipOfFiles({{"package/objects1.pkg", "new"}, {"../escape.txt", "x"}}),
       md5Hex(zipOfFiles({{"package/objects1.pkg", "new"}, {"../escape.txt", "x"}})),
       "解压客户端失败: ZIP 包含非法路径: ../escape.txt", oldBase},  // refused before any entry is written
  };
  // Each case puts the old objects1 content back and expects it to remain, alone and unchanged: a
  // wrong MD5, a wrong sha256 with the right MD5, a missing package, and an archive with an entry
  // outside the target.
  for (const auto& c : cases) {
    launcher.write("package/objects1.pkg", oldBase);
    if (c.served.empty()) {
      mirror.remove("full.zip");
    } else {
      mirror.put("full.zip", c.served);
    }
    // A sha256 line is appended only when the case has one, so the first case checks the MD5
    // alone.
    mirror.put("vrmt.txt", clientSection("[client]", "full.zip", c.md5, "3.1") + (c.sha256.empty() ? "" : "sha256=" + c.sha256 + "\n"));
    auto version = app->DownloadClient();
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().message, c.message);
    EXPECT_EQ(launcherFiles(), std::vector<std::string>{"package/objects1.pkg"}) << c.message;
    EXPECT_EQ(*readWholeFile(launcher.path() / "package/objects1.pkg"), c.objects1) << c.message;
  }
}

TEST_F(ClientDownloadTest, PackageNamesReachTheMirrorExactly) {
  // The names include spaces, URL-special characters, percent signs, control bytes and raw
  // non-ASCII bytes, and the mirror must see each name exactly as it stands.
  const std::string names[] = {"my client.zip", "a#b.zip", "a?b=1.zip", "100%.zip", "a%20b.zip",
                               "ctl\x01\x7f.zip", "\xE5\xAE\xA2\xE6\x88\xB7.zip", "\xBF\xCD.zip"};
  for (const std::string& name : names) {
    mirror.clearRequests();
    mirror.put(name, archive);
    // A sha256 line is added here, so both checks must pass.
    mirror.put("vrmt.txt", clientSection("[client]", name, md5Hex(archive), "3.1") + "sha256=" + sha256Hex(archive) + "\n");
    auto version = app->DownloadClient();
    ASSERT_TRUE(version) << name << ": " << version.error().message;
    EXPECT_EQ(mirror.packageRequests(), std::vector<std::string>{"/files/" + name});
    EXPECT_EQ(*readWholeFile(launcher.path() / "package/objects3.pkg"), "base 3");
  }
}

TEST_F(ClientDownloadTest, AClientLargerThanTheFreeSpaceFailsBeforeDownloading) {
  // A 1 MB file system; the test is skipped where it cannot be mounted.
  SmallFileSystem disk(1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  app->launcherDirectory = [&] { return disk.path().string(); };
  // A 2 MB archive of incompressible data cannot fit. The error gives the needed and free space in
  // MB with one decimal, and nothing is written, not even the download file.
  const std::string big = zipBytes({{"big.bin", incompressibleBytes(2 * 1024 * 1024)}});
  mirror.put("full.zip", big);
  mirror.put("vrmt.txt", clientSection("[client]", "full.zip", md5Hex(big), "3.1"));

  auto version = app->DownloadClient();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message, "下载客户端失败: 磁盘空间不足：需要 2.0 MB，可用 1.0 MB");
  EXPECT_TRUE(fs::is_empty(disk.path()));
}

TEST_F(ClientDownloadTest, ASecondDownloadWaitsForTheFirst) {
  // Paced serving keeps the first download running while the second one starts.
  mirror.setPace(100ms);
  std::thread first([&] { EXPECT_TRUE(app->DownloadClient()); });
  // The second call starts only after the first has sent its first event.
  ASSERT_TRUE(shell.waitForEvents("clientDownloadProgress", 1, 5s));
  ASSERT_TRUE(app->DownloadClient());
  first.join();

  // Start and finish events must come in pairs without interleaving, which shows the second
  // download waited until the first had ended.
  std::vector<std::string> statuses;
  for (const auto& e : shell.payloads("clientDownloadProgress")) {
    const std::string status = e["status"];
    if (status == "正在下载客户端：full.zip" || status == "客户端解压完成") statuses.push_back(status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"正在下载客户端：full.zip", "客户端解压完成", "正在下载客户端：full.zip",
                                                "客户端解压完成"}));
}

}  // namespace
