/*
 * Tests downloadWithProgress against a local httplib server, along with the helpers around it.
 * These helpers are the URL encoding of package names, checksum comparison, MD5 of files, byte
 * formatting and progress text. The download helper records every progress callback with its
 * arrival time, so tests can check order, count, spacing and the final report. Cases cover non-200
 * statuses, unreachable servers, declared and chunked lengths, empty and broken bodies, redirects,
 * destinations that cannot be created, digests taken as bytes arrive, and the free-space check
 * made before any file is touched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "app/updates/download.h"
#include "platform/files.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/zip_packages.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One progress callback. total is negative when the server declares no length, and a rate of 0
// marks the final report after success.
struct Report {
  int64_t received;
  int64_t total;
  double rate;
  std::chrono::steady_clock::time_point at;
};

// Runs a download, collecting its reports.
struct RecordedDownload {
  Result<PackageChecksums> result;
  std::vector<Report> reports;
};

// withSha256 also asks for a SHA-256 digest. The callback captures run by reference, so reports
// land in the returned value.
RecordedDownload download(const std::string& url, const fs::path& destination, bool withSha256 = false) {
  RecordedDownload run;
  run.result = downloadWithProgress(
      url, destination,
      [&](int64_t received, int64_t total, double rate) {
        run.reports.push_back({received, total, rate, std::chrono::steady_clock::now()});
      },
      withSha256);
  return run;
}

std::string fileContent(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string patternBytes(size_t size) {
  std::string bytes(size, '\0');
  // With 131 odd, i*131 alone would repeat every 256 bytes. The i/977 term shifts the pattern
  // every 977 bytes, so a piece dropped or repeated at another offset changes the content.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return bytes;
}

TEST(DownloadTest, StatusOtherThan200NeitherCreatesNorChangesTheFile) {
  TestHttpServer server;
  // 206 is refused like 404 and 500, so only a 200 answer is accepted.
  for (int status : {404, 206, 500}) {
    server.server.Get("/" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("not the package", "text/plain");
    });
  }
  server.start();
  TempDir dir;

  for (int status : {404, 206, 500}) {
    SCOPED_TRACE(status);
    const std::string url = server.url("/" + std::to_string(status));
    const fs::path fresh = dir.path() / ("fresh" + std::to_string(status));
    const auto missing = download(url, fresh);
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error().message, fmt::format("HTTP {}: {}", status, url));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(missing.reports.empty());

    // A file already at the destination must keep its earlier bytes when the status is refused.
    const fs::path existing = dir.write("existing" + std::to_string(status), "earlier content");
    EXPECT_FALSE(download(url, existing).result);
    EXPECT_EQ(fileContent(existing), "earlier content");
  }
}

TEST(DownloadTest, UnreachableServerIsATransportErrorWithoutFile) {
  TestHttpServer server;
  server.start();
  const std::string url = server.url("/gone.zip");
  // Stopping the server after taking its URL leaves a port that refuses connections.
  server.stop();
  TempDir dir;

  const auto run = download(url, dir.path() / "gone.zip.downloading");
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.result.error().message.find(url), std::string::npos) << run.result.error().message;
  EXPECT_FALSE(fs::exists(dir.path() / "gone.zip.downloading"));
}

TEST(DownloadTest, DeclaredLengthIsReportedAtOnceThenOnceMoreWithRateZero) {
  const std::string body = patternBytes(3 * 1024 * 1024 + 17);
  TestHttpServer server;
  server.server.Get("/p.zip", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/zip"); });
  server.start();
  TempDir dir;
  // The destination starts with other bytes, which the body must replace completely.
  const fs::path destination = dir.write("p.zip.downloading", "older and longer content than nothing");

  const auto run = download(server.url("/p.zip"), destination);
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(fileContent(destination), body);

  ASSERT_GE(run.reports.size(), 2u);
  const auto total = static_cast<int64_t>(body.size());
  // The next-to-last report reaches the full length with a positive rate. The last one repeats the
  // full length with rate 0 to mark completion.
  const Report& reached = run.reports[run.reports.size() - 2];
  const Report& last = run.reports.back();
  EXPECT_EQ(reached.received, total);
  EXPECT_GT(reached.rate, 0);
  EXPECT_EQ(last.received, total);
  EXPECT_EQ(last.rate, 0);
  for (const Report& r : run.reports) EXPECT_EQ(r.total, total);
  // Received counts never go backwards.
  for (size_t i = 1; i < run.reports.size(); ++i) EXPECT_GE(run.reports[i].received, run.reports[i - 1].received);
}

TEST(DownloadTest, UndeclaredLengthReportsOnlyEvery300MsAndLastWithRateZero) {
  const std::string piece = patternBytes(10000);
  // Twelve pieces of 10000 bytes with 100 ms before each give about 1.2 s and 120000 bytes.
  constexpr int kPieces = 12;
  TestHttpServer server;
  server.server.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    // The counter is shared into the provider because httplib calls the provider after this
    // handler has returned.
    auto sent = std::make_shared<int>(0);
    res.set_chunked_content_provider("application/octet-stream", [&, sent](size_t, httplib::DataSink& sink) {
      if (*sent == kPieces) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      ++*sent;
      return sink.write(piece.data(), piece.size());
    });
  });
  server.start();
  TempDir dir;
  const fs::path destination = dir.path() / "stream.downloading";

  const auto run = download(server.url("/stream"), destination);
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(fileContent(destination).size(), piece.size() * kPieces);

  // About 1.2 s of body: a few timed reports, then the last one.
  ASSERT_GE(run.reports.size(), 3u);
  // Reporting every 300 ms over about 1.2 s gives roughly three or four timed reports plus the
  // last. The bounds leave room for scheduling.
  ASSERT_LE(run.reports.size(), 6u);
  for (const Report& r : run.reports) {
    EXPECT_LT(r.total, 0);
    // Without a declared length, downloadPercent gives 0.
    EXPECT_EQ(downloadPercent(r.received, r.total), 0);
  }
  for (size_t i = 0; i + 1 < run.reports.size(); ++i) {
    EXPECT_GT(run.reports[i].rate, 0);
    // 290 ms instead of 300 allows for clock and timer slack.
    if (i > 0) EXPECT_GE(run.reports[i].at - run.reports[i - 1].at, 290ms);
  }
  EXPECT_EQ(run.reports.back().received, static_cast<int64_t>(piece.size() * kPieces));
  EXPECT_EQ(run.reports.back().rate, 0);
}

TEST(DownloadTest, EmptyBodyCreatesAnEmptyFileWithOneReport) {
  TestHttpServer server;
  server.server.Get("/empty.zip", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/zip"); });
  server.start();
  TempDir dir;
  // The stale bytes must give way to an empty file. The only report is the final one: received 0,
  // total 0, rate 0.
  const fs::path destination = dir.write("empty.zip.downloading", "stale bytes");

  const auto run = download(server.url("/empty.zip"), destination);
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_TRUE(fs::exists(destination));
  EXPECT_EQ(fs::file_size(destination), 0u);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].received, 0);
  EXPECT_EQ(run.reports[0].total, 0);
  EXPECT_EQ(run.reports[0].rate, 0);
}

TEST(DownloadTest, BrokenConnectionKeepsThePartialFileAndReturnsTheReadError) {
  const std::string half = patternBytes(50000);
  TestHttpServer server;
  server.server.Get("/cut.zip", [&](const httplib::Request&, httplib::Response& res) {
    // Declares 100000 bytes but returns false once 50000 are sent, so the client sees the body end
    // early.
    res.set_content_provider(100000, "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= half.size()) return false;  // drops the connection halfway
      return sink.write(half.data() + offset, half.size() - offset);
    });
  });
  server.start();
  TempDir dir;
  const fs::path destination = dir.path() / "cut.zip.downloading";

  const auto run = download(server.url("/cut.zip"), destination);
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.result.error().message.find(server.url("/cut.zip")), std::string::npos) << run.result.error().message;
  EXPECT_EQ(fileContent(destination), half);
  // A failed download makes no rate-0 report, so every recorded report has a positive rate.
  for (const Report& r : run.reports) EXPECT_NE(r.rate, 0) << "no final report after a failure";
}

TEST(DownloadTest, RedirectsAreFollowedUpToTen) {
  TestHttpServer server;
  // /hop/N redirects to /hop/N-1 until 0. Ten hops therefore succeed, and eleven exceed the limit
  // without creating the file.
  server.server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
  server.start();
  TempDir dir;

  const auto ten = download(server.url("/hop/10"), dir.path() / "ten");
  ASSERT_TRUE(ten.result) << ten.result.error().message;
  EXPECT_EQ(fileContent(dir.path() / "ten"), "arrived");

  const auto eleven = download(server.url("/hop/11"), dir.path() / "eleven");
  EXPECT_FALSE(eleven.result);
  EXPECT_FALSE(fs::exists(dir.path() / "eleven"));
}

TEST(DownloadTest, UncreatableDestinationIsReturnedWithoutReports) {
  TestHttpServer server;
  server.server.Get("/p.zip", [](const httplib::Request&, httplib::Response& res) { res.set_content("zip", "application/zip"); });
  server.start();
  TempDir dir;

  // The parent folder is missing, so the file cannot be opened. The error names the path, and no
  // report is made.
  const auto run = download(server.url("/p.zip"), dir.path() / "missing-folder" / "p.zip.downloading");
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.result.error().message.find("missing-folder"), std::string::npos) << run.result.error().message;
  EXPECT_TRUE(run.reports.empty());
}

TEST(DownloadTest, DigestsAreTakenFromTheBytesAsTheyArrive) {
  // Pieces of uneven size, so a digest that dropped or repeated one would not match, and more bytes than
  // the hashing thread's ring holds twice over, so pieces wrap around its end.
  const std::string body = patternBytes(9 * 1024 * 1024 + 12345);
  TestHttpServer server;
  server.server.Get("/p.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // Pieces of at most 70001 bytes, so piece boundaries never line up with the ring's size.
      return sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 70001));
    });
  });
  server.start();
  TempDir dir;

  const auto both = download(server.url("/p.zip"), dir.path() / "both", true);
  ASSERT_TRUE(both.result) << both.result.error().message;
  EXPECT_EQ(both.result->md5, md5Hex(body));
  EXPECT_EQ(both.result->sha256, sha256Hex(body));

  const auto md5Only = download(server.url("/p.zip"), dir.path() / "md5-only");
  ASSERT_TRUE(md5Only.result) << md5Only.result.error().message;
  EXPECT_EQ(md5Only.result->md5, md5Hex(body));
  EXPECT_EQ(md5Only.result->sha256, "") << "no SHA-256 work unless one is expected";
  EXPECT_EQ(fileContent(dir.path() / "md5-only"), body);
}

TEST(DownloadTest, ALengthLargerThanTheFreeSpaceFailsBeforeAnyFileIsWritten) {
  // A 1 MiB file system; the test is skipped where one cannot be mounted.
  SmallFileSystem disk(1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string big = patternBytes(2 * 1024 * 1024);
  const std::string fits = patternBytes(800 * 1024);  // fits only in the space of the earlier attempt's file
  TestHttpServer server;
  server.server.Get("/big.zip", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/zip"); });
  server.server.Get("/fits.zip", [&](const httplib::Request&, httplib::Response& res) { res.set_content(fits, "application/zip"); });
  server.start();
  const fs::path earlier = disk.path() / "p.zip.downloading";
  const std::string earlierContent(512 * 1024, 'e');
  ASSERT_TRUE(writeFileAtomic(earlier, earlierContent));
  const auto free = freeSpace(disk.path());
  ASSERT_TRUE(free);
  // The free space alone must be too small even for the smaller package.
  ASSERT_LT(*free, fits.size());

  const auto refused = download(server.url("/big.zip"), earlier);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message,
            "磁盘空间不足：需要 2.0 MB，可用 " + formatBytes(static_cast<double>(*free + earlierContent.size())));
  EXPECT_EQ(fileContent(earlier), earlierContent);
  EXPECT_TRUE(refused.reports.empty());

  // 800 KiB is more than the free space but fits once the 512 KiB file being replaced is counted,
  // so the download succeeds.
  const auto replaced = download(server.url("/fits.zip"), earlier);
  ASSERT_TRUE(replaced.result) << replaced.result.error().message;
  EXPECT_EQ(fileContent(earlier), fits);
}

TEST(PackageUrlTest, EncodesWhatAPathCannotHoldAndKeepsSeparators) {
  const std::pair<std::string, std::string> cases[] = {
      {"p1.zip", "p1.zip"},
      {"my pkg.zip", "my%20pkg.zip"},
      {"a#b?c%d.zip", "a%23b%3Fc%25d.zip"},
      {"ctl\x01\x7f.zip", "ctl%01%7F.zip"},
      {"\xE4\xB8\xAD.zip", "%E4%B8%AD.zip"},   // UTF-8
      {"\xD6\xD0.zip", "%D6%D0.zip"},           // GBK
      {"sub dir/p1.zip", "sub%20dir/p1.zip"},
      {"back\\slash\"q<>.zip", "back%5Cslash%22q%3C%3E.zip"},
      {"keep-._~!$&'()*+,;=:@.zip", "keep-._~!$&'()*+,;=:@.zip"},
  };
  for (const auto& [name, encoded] : cases) {
    // Trailing slashes on the base collapse to one before the name. Each byte outside the kept set
    // becomes %XX in uppercase hex, whether it comes from UTF-8 or GBK. "/" is kept so subfolders
    // still work as path segments.
    EXPECT_EQ(packageUrl("http://m.example/files//", name), "http://m.example/files/" + encoded) << name;
  }
}

TEST(DownloadMatchesTest, Md5AlwaysAndSha256WhenExpected) {
  // Both digests of "abc". An empty expected SHA-256 means only MD5 is compared, and the
  // comparison ignores letter case.
  const PackageChecksums computed{md5Hex("abc"), sha256Hex("abc")};
  std::string upperSha = sha256Hex("abc");
  for (char& c : upperSha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    PackageChecksums expected;
    bool matches;
  } cases[] = {
      {{md5Hex("abc"), ""}, true},
      {{md5Hex("abc"), upperSha}, true},
      {{md5Hex("abc"), sha256Hex("abd")}, false},
      {{md5Hex("abd"), sha256Hex("abc")}, false},
      {{md5Hex("abd"), ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloadMatches("http://m/p.zip", computed, c.expected), c.matches) << c.expected.md5 << " " << c.expected.sha256;
  }
}

TEST(ComputeMd5Test, DigestsWholeFilesAndGivesEmptyTextForMissingOnes) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* md5;
  };
  const Case cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      // Longer than one read, so the digest must carry across reads.
      {"million-a", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) EXPECT_EQ(computeMd5(dir.write(c.name, c.content)), c.md5) << c.name;
  // A missing file gives an empty digest rather than an error.
  EXPECT_EQ(computeMd5(dir.path() / "absent"), "");
}

TEST(ChecksumsMatchTest, IgnoresLetterCaseOnly) {
  // Only letter case is ignored: a trailing space is not trimmed, and empty matches only empty.
  EXPECT_TRUE(checksumsMatch("900150983cd24fb0d6963f7d28e17f72", "90DAD17FCFF9DC007EECF3757E79146E"));
  EXPECT_FALSE(checksumsMatch("900150983cd24fb0d6963f7d28e17f72", "900150983cd24fb0d6963f7d28e17f72 "));
  EXPECT_FALSE(checksumsMatch("", "900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_TRUE(checksumsMatch("", ""));
}

TEST(FormatBytesTest, PicksTheLargestBinaryMultiple) {
  // Units step by 1024. Bytes are shown as a whole number and larger units with one decimal.
  // 1048575 stays "1024.0 KB" because it is below 1048576, even though it rounds up to 1024.0.
  // Negative values stay in bytes.
  const std::pair<double, const char*> cases[] = {
      {0, "0 B"},
      {1023.4, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741824, "1.0 GB"},
      {5.0 * 1073741824, "5.0 GB"},
      {-2048, "-2048 B"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatBytes(value), text) << value;
  // NaN still formats, in bytes.
  EXPECT_TRUE(formatBytes(std::numeric_limits<double>::quiet_NaN()).ends_with(" B"));
}

TEST(ProgressTextTest, PercentOfDeclaredLengthAndRatePerSecond) {
  // The percent is received*100/total, for example 50*100/200 = 25. It is not clamped and is 0
  // when total is not positive.
  EXPECT_EQ(downloadPercent(50, 200), 25);
  EXPECT_EQ(downloadPercent(300, 200), 150) << "not clamped";
  EXPECT_EQ(downloadPercent(5, -1), 0);
  EXPECT_EQ(downloadPercent(0, 0), 0);
  // rateText is formatBytes with "/s" appended, for example 1572864 gives "1.5 MB/s".
  EXPECT_EQ(rateText(1572864), "1.5 MB/s");
  EXPECT_EQ(rateText(0), "0 B/s");
}

}  // namespace
