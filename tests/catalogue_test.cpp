/*
 * Tests how the app finds and caches the remote partition catalogue. GetPartitions races the
 * configured mirrors once and keeps the winning base address and version file text under app.mu.
 * refreshRemotePartitions refetches starting from the selected mirror and falls through to the
 * others, and resolveRemotePartition looks up a partition by id in a fresh catalogue. Local mirror
 * servers with a set status, body and delay decide which mirror wins, and the recording shell
 * shows the status events sent. The signed tests add a public key so that only version files
 * matching their signature may enter the cache.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bindings.h"
#include "app/remote/version_signature.h"
#include "platform/text.h"
#include "tests/support/mirror_server.h"
#include "tests/support/package_mirror.h"
#include "tests/support/recording_shell.h"
#include "tests/support/signature_cases.h"
#include "tests/support/temp_dir.h"

namespace {

// Two partitions in file order, s2 then s1, plus a [launcher] section that is not a partition;
// only s1 carries a server address.
const char* const kTwoPartitions = "[launcher]\nver=1\n[s2]\nname=二区\n[s1]\nname=一区\nworldname=W\naddr=192.0.2.1:80\n";
const char* const kOnePartition = "[s3]\nname=三区\n";

// Wraps an App whose shell is a RecordingShell. cache() and fillCache() read and write the
// selected base and version text under the app's mutex, the same state that GetPartitions fills.
struct CatalogueApp {
  // The shell member is declared before app, so it already exists when its address is stored in
  // app.ctx.
  explicit CatalogueApp(std::vector<std::string> mirrors, std::string patchBaseUrl = "") : app(makeConfig(std::move(mirrors), std::move(patchBaseUrl))) {
    app.ctx = &shell;
  }
  static Config makeConfig(std::vector<std::string> mirrors, std::string patchBaseUrl) {
    Config config;
    config.Mirrors = std::move(mirrors);
    config.PatchBaseUrl = std::move(patchBaseUrl);
    // The file name requested from every mirror; the signed tests serve a .sig file of the same
    // name beside it.
    config.PatchLocalMd5FileName = "vrmt.txt";
    return config;
  }
  std::pair<std::string, std::string> cache() {
    std::lock_guard lock(app.mu);
    return {app.selectedBaseUrl, app.versionContent};
  }
  void fillCache(std::string base, std::string content) {
    std::lock_guard lock(app.mu);
    app.selectedBaseUrl = std::move(base);
    app.versionContent = std::move(content);
  }

  RecordingShell shell;
  App app;
};

std::vector<std::string> ids(const std::vector<PartitionInfo>& partitions) {
  std::vector<std::string> out;
  for (const auto& p : partitions) out.push_back(p.Id);
  return out;
}

TEST(GetPartitionsTest, RacesOnceThenAnswersFromTheCache) {
  // The slow mirror answers 400 ms late, so the fast one wins the race and its base is cached
  // without any trailing slash.
  MirrorServer slow(200, kOnePartition, std::chrono::milliseconds(400));
  MirrorServer fast(200, kTwoPartitions);
  CatalogueApp c({slow.base() + "/", fast.base()});

  const auto first = c.app.GetPartitions();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"s2", "s1"}));
  // Exactly one status event announces the race.
  EXPECT_EQ(c.shell.payloads("status"), (std::vector<Json>{"正在选择最快线路..."}));
  EXPECT_EQ(c.cache(), std::make_pair(fast.base(), std::string(kTwoPartitions)));

  // Changing what the fast mirror serves has no effect: the second call answers from the cache,
  // sends no event, and the two mirrors together saw only the two race requests.
  fast.respond(200, kOnePartition);
  const auto second = c.app.GetPartitions();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(c.shell.events().size(), 1u);
  EXPECT_EQ(fast.requests + slow.requests, 2);
}

TEST(GetPartitionsTest, FilledCacheMakesNoRequest) {
  MirrorServer mirror(200, kOnePartition);
  CatalogueApp c({mirror.base()});
  // Cached content is parsed as it stands, and no mirror is asked.
  c.fillCache("", "[cached]\n");
  const auto partitions = c.app.GetPartitions();
  ASSERT_TRUE(partitions);
  EXPECT_EQ(ids(*partitions), std::vector<std::string>{"cached"});

  // Content with only a [launcher] section gives the no-partition error on each call, still
  // without any request, because the cache is filled.
  c.fillCache("", "[launcher]\nver=1\n");
  for (int i = 0; i < 2; ++i) {
    const auto none = c.app.GetPartitions();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "未找到分区配置信息");
  }
  EXPECT_EQ(mirror.requests, 0);
  EXPECT_TRUE(c.shell.events().empty());
}

TEST(GetPartitionsTest, Failures) {
  // A blank mirror entry counts as no mirror configured, and no status event is sent.
  CatalogueApp unconfigured({""});
  EXPECT_EQ(unconfigured.app.GetPartitions().error().message, "未配置线路地址");
  EXPECT_TRUE(unconfigured.shell.events().empty());

  MirrorServer missing(404, "");
  CatalogueApp allFail({missing.base()});
  // When every mirror fails, the cache is left empty after one status event.
  EXPECT_EQ(allFail.app.GetPartitions().error().message, "所有线路均无法获取版本信息，请检查网络");
  EXPECT_EQ(allFail.shell.payloads("status").size(), 1u);
  EXPECT_EQ(allFail.cache(), std::make_pair(std::string(), std::string()));

  // An empty winner is stored, and the next call races again.
  MirrorServer empty(200, "");
  // With no mirrors the patch base address is raced instead, and its trailing slash is dropped in
  // the cached base.
  CatalogueApp emptyWinner({}, empty.base() + "/");
  EXPECT_EQ(emptyWinner.app.GetPartitions().error().message, "未找到分区配置信息");
  EXPECT_EQ(emptyWinner.cache().first, empty.base());
  emptyWinner.app.GetPartitions();
  EXPECT_EQ(empty.requests, 2);
}

TEST(GetPartitionsTest, BoundForThePageWithServersNullWhenNone) {
  MirrorServer mirror(200, kTwoPartitions);
  CatalogueApp c({mirror.base()});
  const Bridge bridge = bindApp(c.app);
  // The page sees PartitionInfo as JSON: s2 has no address, so its servers field is null and
  // packages an empty array, while s1's addr appears under servers.
  const auto reply = bridge.call("GetPartitions", Json::array());
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_TRUE((*reply)[0]["servers"].is_null());
  EXPECT_EQ((*reply)[0]["packages"], Json::array());
  EXPECT_EQ((*reply)[1]["servers"][0]["addr"], "192.0.2.1:80");
}

TEST(RefreshTest, SelectedMirrorFailingHandsOverToTheNext) {
  MirrorServer selected(404, "");
  MirrorServer second(200, kTwoPartitions);
  CatalogueApp c({selected.base(), second.base()});
  // The cached base ends in a slash while the configured one does not; the single request to the
  // selected mirror shows both count as one mirror.
  c.fillCache(selected.base() + "/", "[old]\n");

  const auto partitions = c.app.refreshRemotePartitions();
  ASSERT_TRUE(partitions) << partitions.error().message;
  EXPECT_EQ(ids(*partitions), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(c.cache(), std::make_pair(second.base(), std::string(kTwoPartitions)));
  EXPECT_EQ(selected.requests, 1);  // tried once, not again as a configured mirror

  // From now on the second mirror is asked first, and alone while it answers.
  ASSERT_TRUE(c.app.refreshRemotePartitions());
  EXPECT_EQ(selected.requests, 1);
  EXPECT_EQ(second.requests, 2);
  EXPECT_TRUE(c.shell.events().empty());
}

TEST(RefreshTest, FileWithoutPartitionsIsPassedOver) {
  MirrorServer selected(200, "[launcher]\nver=1\n");
  MirrorServer other(200, kOnePartition);
  CatalogueApp c({other.base()});
  // The selected mirror serves a file with no partitions, which counts as failure, so the
  // configured other mirror is taken and cached.
  c.fillCache(selected.base(), "");
  const auto partitions = c.app.refreshRemotePartitions();
  ASSERT_TRUE(partitions);
  EXPECT_EQ(ids(*partitions), std::vector<std::string>{"s3"});
  EXPECT_EQ(c.cache().first, other.base());
  EXPECT_EQ(selected.requests, 1);
}

TEST(RefreshTest, CandidatesTrimmedAndDeduplicated) {
  MirrorServer mirror(404, "");
  const std::string a = mirror.base();
  // Five candidates that all trim to the same base or to nothing; the single request shows they
  // collapse into one.
  CatalogueApp c({" " + a + "/ ", a, "\xE3\x80\x80" + a + "//", " ", ""});
  c.fillCache(a, "[kept]\n");
  const auto result = c.app.refreshRemotePartitions();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "无法获取最新远程分区列表，请检查网络");
  EXPECT_EQ(mirror.requests, 1);
  EXPECT_EQ(c.cache(), std::make_pair(a, std::string("[kept]\n")));  // a failed refresh keeps the cache

  CatalogueApp nothing({});
  // With no candidates at all, refresh fails with the same network message.
  EXPECT_EQ(nothing.app.refreshRemotePartitions().error().message, "无法获取最新远程分区列表，请检查网络");
}

TEST(ResolveTest, FindsByTrimmedExactId) {
  MirrorServer mirror(200, kTwoPartitions);
  CatalogueApp c({mirror.base()});

  // Padding on both sides of the id is trimmed before an exact match.
  const auto found = c.app.resolveRemotePartition(" s1\xC2\xA0");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->Name, "一区");

  // Matching is case-sensitive, and the error quotes the trimmed id.
  const auto wrongCase = c.app.resolveRemotePartition(" S1 ");
  ASSERT_FALSE(wrongCase);
  EXPECT_EQ(wrongCase.error().message, "未找到远程分区: S1");

  const int before = mirror.requests;
  // A blank id is refused before any fetch.
  EXPECT_EQ(c.app.resolveRemotePartition(" \t").error().message, "未选择分区");
  EXPECT_EQ(mirror.requests, before);

  // resolve refreshes on every call, so a now-failing mirror makes it fail even though it found s1
  // before.
  mirror.respond(500, "");
  EXPECT_EQ(c.app.resolveRemotePartition("s1").error().message, "无法获取最新远程分区列表，请检查网络");
}

TEST(SignedCatalogueTest, OnlyVerifiedFilesReachTheCatalogueAndTheFallThroughGoesOn) {
  const SignatureFixture f = makeSignatureFixture();
  // One signature, with serial 5, over the two-partition text is served by both mirrors; the
  // forging mirror pairs it with different content.
  const std::string sig = signVersionFile(f.pem, kTwoPartitions, 5, std::nullopt).value();
  PackageMirror forging, genuine;
  forging.put("vrmt.txt", kOnePartition);
  forging.put("vrmt.txt.sig", sig);
  genuine.put("vrmt.txt", kTwoPartitions);
  genuine.put("vrmt.txt.sig", sig);
  // The genuine mirror is slower, so the forging one answers first and has to be rejected by
  // verification rather than by losing the race.
  genuine.setPace(std::chrono::milliseconds(300));
  Config config = CatalogueApp::makeConfig({forging.base(), genuine.base()}, "");
  // Adding a key to the configuration turns verification on.
  config.VersionFileKeys = {base64Encode(f.publicKey)};
  RecordingShell shell;
  App app(config);
  app.ctx = &shell;
  TempDir launcher;
  app.launcherDirectory = [&launcher] { return launcher.str(); };
  const auto cache = [&app] {
    std::lock_guard lock(app.mu);
    return std::make_pair(app.selectedBaseUrl, app.versionContent);
  };

  const auto partitions = app.GetPartitions();
  ASSERT_TRUE(partitions) << partitions.error().message;
  EXPECT_EQ(ids(*partitions), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(cache(), std::make_pair(genuine.base(), std::string(kTwoPartitions)));

  // The chosen mirror now forges too: nothing verifies, the cache stays, the cause is named.
  genuine.put("vrmt.txt", kOnePartition);
  const auto refused = app.resolveRemotePartition("s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "无法获取可信的远程分区列表: 签名无效: 版本文件与签名不符");
  EXPECT_EQ(cache(), std::make_pair(genuine.base(), std::string(kTwoPartitions)));

  // The chosen mirror fails its check, the next one verifies and is taken.
  forging.put("vrmt.txt", kTwoPartitions);
  const auto found = app.resolveRemotePartition("s1");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(cache(), std::make_pair(forging.base(), std::string(kTwoPartitions)));
}

TEST(SignedCatalogueTest, RaceWithoutVerifiedFileNamesTheCause) {
  const SignatureFixture f = makeSignatureFixture();
  PackageMirror unsignedMirror;
  unsignedMirror.put("vrmt.txt", kTwoPartitions);
  Config config = CatalogueApp::makeConfig({unsignedMirror.base()}, "");
  config.VersionFileKeys = {base64Encode(f.publicKey)};
  App app(config);
  TempDir launcher;
  app.launcherDirectory = [&launcher] { return launcher.str(); };
  // The mirror has no .sig file, so the race error names that cause and nothing is cached.
  const auto partitions = app.GetPartitions();
  ASSERT_FALSE(partitions);
  EXPECT_EQ(partitions.error().message, "所有线路均无法获取可信的版本信息: 缺少签名文件: HTTP 404");
  EXPECT_EQ(app.versionContent, "");
}

}  // namespace
