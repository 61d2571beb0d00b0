/*
 * Tests the mirror choice: how the mirror list is built from configuration, how the fastest
 * successful result is picked, and how selectFastestAndFetch and fetchTextFile race, fetch, cap
 * and verify a version file. Each helper server (MirrorServer, SilentMirror, RedirectChain,
 * FileMirror, StreamingMirror) listens on a local port, and its base URL is passed in as a mirror.
 * The tests then check the chosen base URL and the body. In signed cases they also check the
 * refusal text and the accepted-serials file kept in a temporary directory. Signed tests share one
 * SignatureFixture whose key signs the genuine files.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/app.h"
#include "app/remote/mirrors.h"
#include "tests/support/mirror_server.h"
#include "tests/support/package_mirror.h"
#include "tests/support/signature_cases.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

using namespace std::chrono_literals;

namespace {

// Builds an App whose Config sets only the mirror list, the patch base URL and the version file
// name; every other Config field keeps its default.
App appWith(std::vector<std::string> mirrors, std::string patchBaseUrl = "") {
  Config config;
  config.Mirrors = std::move(mirrors);
  config.PatchBaseUrl = std::move(patchBaseUrl);
  config.PatchLocalMd5FileName = "vrmt.txt";
  return App(config);
}

TEST(MirrorListTest, BuildsFromConfiguration) {
  struct Case {
    std::vector<std::string> mirrors;
    std::string patchBaseUrl;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"", "http://a/", "http://a"}, "http://p/", {"http://a", "http://a"}},
      {{}, "http://a//", {"http://a"}},
      {{"", ""}, "http://a/", {"http://a"}},
      {{"", ""}, "", {}},
      {{" http://a/ ", "///"}, "", {" http://a/ ", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(appWith(c.mirrors, c.patchBaseUrl).getMirrorList(), c.expected);
}

TEST(FastestResultTest, StrictlyLeastTimeAmongSuccesses) {
  // An entry with an empty url counts as a failure, so its 0ns never wins even though it is the
  // least time.
  const std::vector<MirrorResult> results = {{"", "", 0ns}, {"A", "a", 50ms}, {"B", "b", 30ms}, {"C", "c", 30ms}, {"D", "d", 40ms}};
  // B was handed in after A yet took less time; C ties with B and came later.
  EXPECT_EQ(fastestResult(results)->url, "B");
  // With only failures, or no results at all, there is no winner and nullptr comes back.
  EXPECT_EQ(fastestResult({{"", "", 0ns}, {"", "", 0ns}}), nullptr);
  EXPECT_EQ(fastestResult({}), nullptr);
}

TEST(RaceTest, EmptyListMakesNoRequest) {
  // An empty mirror list gives an empty base URL and content.
  const auto choice = selectFastestAndFetch({}, "vrmt.txt");
  EXPECT_EQ(choice.baseUrl, "");
  EXPECT_EQ(choice.content, "");
}

TEST(RaceTest, NotFoundLosesToSlowSuccess) {
  MirrorServer missing(404, "gone");
  MirrorServer slow(200, "[s1]\n", 1000ms);
  // The 404 mirror answers first but counts as a failure, so the 1000 ms success wins. The "//"
  // appended to the slow base is stripped in the reported baseUrl, and the missing mirror is asked
  // exactly once.
  const auto choice = selectFastestAndFetch({missing.base(), slow.base() + "//"}, "vrmt.txt");
  EXPECT_EQ(choice.baseUrl, slow.base());
  EXPECT_EQ(choice.content, "[s1]\n");
  EXPECT_EQ(missing.requests, 1);
}

TEST(RaceTest, FasterTransferWinsAndEveryMirrorIsAsked) {
  MirrorServer slow(200, "slow", 700ms);
  MirrorServer fast(200, "fast", 50ms);
  // The fast mirror is listed twice and each entry is requested, so it sees two requests; the slow
  // one is asked once too.
  const auto choice = selectFastestAndFetch({slow.base(), fast.base(), fast.base()}, "vrmt.txt");
  EXPECT_EQ(choice.baseUrl, fast.base());
  EXPECT_EQ(choice.content, "fast");
  EXPECT_EQ(slow.requests, 1);
  EXPECT_EQ(fast.requests, 2);
}

TEST(RaceTest, BodyKeptByteForByte) {
  // The body holds a byte-order mark, leading spaces, CR LF and a non-UTF-8 byte; content must
  // come back unchanged, with no trimming or decoding.
  const std::string body = "\xEF\xBB\xBF  [s1]\r\n\xFF\x00 end \n";
  MirrorServer mirror(200, body);
  EXPECT_EQ(selectFastestAndFetch({mirror.base()}, "vrmt.txt").content, body);
}

TEST(RaceTest, EmptyFileNameAsksForVersionTxt) {
  MirrorServer mirror(200, "v", 0ms, "/files/version.txt");
  const auto choice = selectFastestAndFetch({mirror.base()}, "");
  EXPECT_EQ(mirror.lastPath(), "/files/version.txt");
  EXPECT_EQ(choice.content, "v");
}

TEST(RaceTest, EmptyBodyCanWin) {
  // A 200 with an empty body is a success and beats the slower non-empty one; emptiness is not
  // failure.
  MirrorServer empty(200, "");
  MirrorServer slow(200, "text", 500ms);
  const auto choice = selectFastestAndFetch({slow.base(), empty.base()}, "vrmt.txt");
  EXPECT_EQ(choice.baseUrl, empty.base());
  EXPECT_EQ(choice.content, "");
}

TEST(RaceTest, EveryMirrorFailing) {
  MirrorServer missing(404, "");
  MirrorServer unavailable(503, "");
  // Only 200 counts: 404, 503 and even 204 fail, and nothing is expected to listen on loopback
  // port 1, so no mirror wins.
  MirrorServer otherSuccess(204, "");
  const auto choice =
      selectFastestAndFetch({missing.base(), unavailable.base(), otherSuccess.base(), "http://127.0.0.1:1/files"}, "vrmt.txt");
  EXPECT_EQ(choice.baseUrl, "");
  EXPECT_EQ(choice.content, "");
}

TEST(RaceTest, SilentMirrorFailsWithinTheLimitAndIsAwaited) {
  // SilentMirror accepts but never answers. The good mirror answers at once, yet the whole call
  // takes between 5 s and 9 s, which bounds the time limit on the silent attempt.
  SilentMirror silent;
  MirrorServer good(200, "ok");
  const auto start = std::chrono::steady_clock::now();
  const auto choice = selectFastestAndFetch({silent.base(), good.base()}, "vrmt.txt");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(choice.baseUrl, good.base());
  EXPECT_GE(took, 5s);  // the race ends only when every attempt has
  EXPECT_LT(took, 9s);
}

// Serves /r<N>/vrmt.txt by redirecting to /r<N-1>/vrmt.txt, and /r0/vrmt.txt with "end".
class RedirectChain {
 public:
  RedirectChain() {
    // matches[1] is the hop count N. /r0 serves the body, and any other N redirects one step down.
    http_.server.Get(R"(/r(\d+)/vrmt\.txt)", [](const httplib::Request& request, httplib::Response& response) {
      const int n = std::stoi(request.matches[1]);
      if (n == 0) {
        response.set_content("end", "text/plain");
      } else {
        response.set_redirect("/r" + std::to_string(n - 1) + "/vrmt.txt");
      }
    });
    http_.start();
  }
  // Base URL N hops from the body; for example base(2) goes /r2, /r1, /r0, which takes two
  // redirects.
  std::string base(int hops) const { return http_.url("/r" + std::to_string(hops)); }

 private:
  TestHttpServer http_;
};

TEST(RaceTest, FollowsAtMostTenRedirects) {
  RedirectChain chain;
  // Ten hops succeed and eleven fail, so the limit is ten redirects inclusive.
  EXPECT_EQ(selectFastestAndFetch({chain.base(10)}, "vrmt.txt").content, "end");
  EXPECT_EQ(selectFastestAndFetch({chain.base(11)}, "vrmt.txt").baseUrl, "");
}

TEST(FetchTextFileTest, StatusAndTransportErrors) {
  MirrorServer unavailable(503, "busy");
  // A trailing slash on the base is accepted; a non-200 status becomes an error whose message is
  // exactly "HTTP " and the status.
  const auto result = fetchTextFile(unavailable.base() + "/", "vrmt.txt", 6s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "HTTP 503");

  MirrorServer created(201, "x");
  // 201 is a success code in HTTP, yet it is still refused: only 200 passes.
  EXPECT_EQ(fetchTextFile(created.base(), "vrmt.txt", 6s).error().message, "HTTP 201");

  RedirectChain chain;
  EXPECT_EQ(fetchTextFile(chain.base(2), "vrmt.txt", 6s).value(), "end");
  // Too many redirects fail with a message that names no HTTP status, unlike a refused status
  // code.
  const auto tooMany = fetchTextFile(chain.base(11), "vrmt.txt", 6s);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message.find("HTTP"), std::string::npos) << tooMany.error().message;
}

TEST(FetchTextFileTest, TimeLimitEndsASilentMirror) {
  SilentMirror silent;
  const auto start = std::chrono::steady_clock::now();
  // With a 300 ms limit against a mirror that never answers, the call must fail and return within
  // 3 s.
  const auto result = fetchTextFile(silent.base(), "vrmt.txt", 300ms);
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(FetchTextFileTest, FileNameIsUsedUnchanged) {
  MirrorServer mirror(200, "v", 0ms, "/files/sub/v.txt");
  // Extra trailing slashes on the base collapse to one, and the file name, sub directory included,
  // is appended unchanged.
  EXPECT_EQ(fetchTextFile(mirror.base() + "///", "sub/v.txt", 6s).value(), "v");
  // Unlike selectFastestAndFetch, an empty name does not default to version.txt: /files/ is
  // requested and the call fails.
  EXPECT_FALSE(fetchTextFile(mirror.base(), "", 6s));
  EXPECT_EQ(mirror.lastPath(), "/files/");
}

// A mirror serving `files`, each body after `delay`.
class FileMirror : public PackageMirror {
 public:
  // Puts each named body on the PackageMirror and sets its pace to delay; the tests use the delays
  // to order mirrors by speed.
  explicit FileMirror(const std::map<std::string, std::string>& files, std::chrono::milliseconds delay = 0ms) {
    for (const auto& [name, body] : files) put(name, body);
    setPace(delay);
  }
};

// Three mirrors and a signing key: genuine files are signed, a forged file goes out with the genuine
// file's signature file.
class SignedRaceTest : public testing::Test {
 protected:
  // Returns vrmt.txt with content and vrmt.txt.sig with its signature under the fixture key and
  // the given serial; .value() expects signing to succeed.
  std::map<std::string, std::string> signedFiles(const std::string& content, int64_t serial) const {
    return {{"vrmt.txt", content}, {"vrmt.txt.sig", signVersionFile(fixture.pem, content, serial, std::nullopt).value()}};
  }
  // Keeps the genuine signature file for serial 42 but replaces vrmt.txt, so the signature no
  // longer matches the file served beside it.
  std::map<std::string, std::string> forgedFiles() const {
    auto files = signedFiles(fixture.versionFile, 42);
    files["vrmt.txt"] = "[launcher]\nver=9.9\npackage=evil.zip\nmd5=ffffffffffffffffffffffffffffffff\n";
    return files;
  }
  // Trusts only the fixture's public key and keeps accepted serials in the temporary directory, so
  // each test starts with none recorded.
  VersionFileTrust trust() const { return {{fixture.publicKey}, serials.path()}; }

  SignatureFixture fixture = makeSignatureFixture();
  TempDir serials;
};

TEST_F(SignedRaceTest, FastestVerifiedMirrorWinsOverAFasterForgery) {
  FileMirror forging(forgedFiles(), 0ms);
  FileMirror genuine(signedFiles(fixture.versionFile, 42), 300ms);
  FileMirror slower(signedFiles(fixture.versionFile, 42), 600ms);
  // The forgery answers first but fails verification, so the 300 ms genuine mirror beats the 600
  // ms one. The forging mirror is still asked for both files, and serial 42 is recorded for the
  // key.
  const auto choice = selectFastestAndFetch({forging.base(), slower.base(), genuine.base()}, "vrmt.txt", trust());
  EXPECT_EQ(choice.baseUrl, genuine.base());
  EXPECT_EQ(choice.content, fixture.versionFile);
  EXPECT_EQ(choice.refusal, "");
  EXPECT_EQ(forging.requests(), (std::vector<std::string>{"/files/vrmt.txt", "/files/vrmt.txt.sig"}));
  EXPECT_EQ(readAcceptedSerials(serials.path()), (AcceptedSerials{{fixture.publicKey, 42}}));
}

TEST_F(SignedRaceTest, NoVerifiedMirrorFailsTheRaceWithTheCause) {
  // Every mirror serves a forgery, so none wins; the refusal carries the verification failure and
  // no serial is recorded.
  FileMirror a(forgedFiles()), b(forgedFiles(), 100ms), c(forgedFiles(), 200ms);
  const auto choice = selectFastestAndFetch({a.base(), b.base(), c.base()}, "vrmt.txt", trust());
  EXPECT_EQ(choice.baseUrl, "");
  EXPECT_EQ(choice.content, "");
  EXPECT_EQ(choice.refusal, "签名无效: 版本文件与签名不符");
  EXPECT_TRUE(readAcceptedSerials(serials.path()).empty());

  // A mirror without a signature file is skipped; alone it names the missing file.
  FileMirror unsigned_({{"vrmt.txt", fixture.versionFile}});
  FileMirror genuine(signedFiles(fixture.versionFile, 42), 300ms);
  EXPECT_EQ(selectFastestAndFetch({unsigned_.base(), genuine.base()}, "vrmt.txt", trust()).baseUrl, genuine.base());
  // Alone, the unsigned mirror's refusal names the missing signature file and the 404 its request
  // met.
  EXPECT_EQ(selectFastestAndFetch({unsigned_.base()}, "vrmt.txt", trust()).refusal, "缺少签名文件: HTTP 404");
}

TEST_F(SignedRaceTest, OlderGenuineFileIsRefusedOnceANewerOneWasAccepted) {
  // Serial 43 is accepted first and recorded, which sets the floor for later files.
  FileMirror mirror(signedFiles(fixture.versionFile, 43));
  ASSERT_EQ(selectFastestAndFetch({mirror.base()}, "vrmt.txt", trust()).baseUrl, mirror.base());
  const auto older = signedFiles("[launcher]\nver=1.0\n", 42);
  for (const auto& [name, body] : older) mirror.put(name, body);
  // The same mirror now serves a genuinely signed file with serial 42; it is refused as older, and
  // the recorded serial stays 43.
  const auto choice = selectFastestAndFetch({mirror.base()}, "vrmt.txt", trust());
  EXPECT_EQ(choice.baseUrl, "");
  EXPECT_EQ(choice.refusal, "版本文件比已见过的旧（序号 42 低于 43）");
  EXPECT_EQ(readAcceptedSerials(serials.path()), (AcceptedSerials{{fixture.publicKey, 43}}));
}

TEST_F(SignedRaceTest, SigningOffAsksForNoSignatureFile) {
  FileMirror mirror(forgedFiles());
  // An empty key list turns verification off: the forged content is taken as is, only vrmt.txt is
  // requested, and no serials file is written.
  const auto choice = selectFastestAndFetch({mirror.base()}, "vrmt.txt", VersionFileTrust{{}, serials.path()});
  EXPECT_EQ(choice.content, forgedFiles()["vrmt.txt"]);
  EXPECT_EQ(mirror.requests(), std::vector<std::string>{"/files/vrmt.txt"});
  EXPECT_FALSE(std::filesystem::exists(serials.path() / "version_serials.txt"));
}

TEST_F(SignedRaceTest, OversizeSignatureFileIsABrokenOne) {
  auto files = signedFiles(fixture.versionFile, 42);
  // Padding the signature file past kSignatureFileSizeLimit makes it refused as too large instead
  // of being checked.
  files["vrmt.txt.sig"] += std::string(kSignatureFileSizeLimit, '\n');
  FileMirror mirror(files);
  EXPECT_EQ(selectFastestAndFetch({mirror.base()}, "vrmt.txt", trust()).refusal, "签名无效: 签名文件过大");
}

// Streams `size` bytes, or without end when `size` is negative, in 64 KiB pieces without announcing a
// length.
class StreamingMirror {
 public:
  explicit StreamingMirror(int64_t size) {
    http_.server.Get("/files/vrmt.txt", [size](const httplib::Request&, httplib::Response& response) {
      // A chunked body announces no length, so the client cannot refuse by size up front and must
      // count bytes as they arrive.
      response.set_chunked_content_provider("text/plain", [size](size_t offset, httplib::DataSink& sink) {
        if (size >= 0 && offset >= static_cast<size_t>(size)) {
          sink.done();
          return true;
        }
        // Pieces are kPiece bytes and the last is trimmed to what is left; for a size of 100000
        // that is 65536 then 34464 bytes.
        const size_t piece = size < 0 ? kPiece : std::min(kPiece, static_cast<size_t>(size) - offset);
        const std::string data(piece, 'x');
        return sink.write(data.data(), piece);  // false once the client has gone
      });
    });
    http_.start();
  }
  std::string base() const { return http_.url("/files"); }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  TestHttpServer http_;
};

TEST(VersionFileCapTest, OversizeFileIsRefusedWhileItStreamsIn) {
  const std::string refusal = fmt::format("vrmt.txt 超过 {} 字节的上限", kVersionFileSizeLimit);
  // One byte over the limit is refused; exactly the limit is accepted. This holds both with a
  // known length and for a chunked body.
  FileMirror announced({{"vrmt.txt", std::string(kVersionFileSizeLimit + 1, 'x')}});
  EXPECT_EQ(fetchTextFile(announced.base(), "vrmt.txt", 6s).error().message, refusal);
  FileMirror atTheLimit({{"vrmt.txt", std::string(kVersionFileSizeLimit, 'x')}});
  EXPECT_EQ(fetchTextFile(atTheLimit.base(), "vrmt.txt", 6s).value().size(), kVersionFileSizeLimit);

  StreamingMirror endless(-1);
  // The endless stream must be cut off with the same message once it passes the limit, before the
  // 30 s time limit ends it.
  EXPECT_EQ(fetchTextFile(endless.base(), "vrmt.txt", 30s).error().message, refusal);
  StreamingMirror chunkedAtTheLimit(static_cast<int64_t>(kVersionFileSizeLimit));
  EXPECT_EQ(fetchTextFile(chunkedAtTheLimit.base(), "vrmt.txt", 30s).value().size(), kVersionFileSizeLimit);

  // In the race, an oversize mirror counts as a failed one.
  const auto choice = selectFastestAndFetch({endless.base()}, "vrmt.txt");
  EXPECT_EQ(choice.baseUrl, "");
}

}  // namespace
