/*
 * Tests the support log: one process-wide file that openLog opens, that log calls from any thread
 * write, that rotates into a single older file, and that closeLog ends. The checks cover the line
 * format, the message cap, rotation, whole lines under concurrency, an unusable folder or a full
 * disk, and a whole launcher session. That session, page calls and proxied website requests
 * included, must leave no password, account, token, cookie or query in the file, in plain, base64
 * or percent-encoded form. The log is global state, so each test opens and closes it itself, and
 * flushLog writes pending lines before a file is read or checked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "app/launch/game_command.h"
#include "embedded_proxy/proxy.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/shell/bridge_dispatch.h"
#include "platform/text.h"
#include "tests/support/named_processes.h"
#include "tests/support/package_mirror.h"
#include "tests/support/recording_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/zip_packages.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each line holds the local date and time to milliseconds, the UTC offset, the level, a lowercase
// subsystem name and the message; groups 1 and 2 capture level and subsystem.
const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} (INFO|WARN|ERROR) ([a-z]+): (.*))");
// Used below as the file-access uid and as the owner of another user's file.
constexpr uid_t kNobody = 65534;

// A missing or unreadable file reads as empty.
std::string fileText(const fs::path& path) {
  auto content = readWholeFile(path);
  return content ? *content : "";
}

// Splits on '\n': a last line without a newline still counts, and a trailing newline adds no empty
// line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// 07777 also keeps the setuid, setgid and sticky bits, so a stray bit fails the 0600 checks; 0
// when stat fails.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Overlapping matches count too, since each search starts one byte after the previous match.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SupportLog, OneLinePerEventWithLocalTimeLevelAndSubsystem) {
  TempDir state;
  // Two levels below the temporary folder, so openLog must create missing folders.
  const fs::path folder = state.path() / "deep" / "cangling-launcher";
  ASSERT_TRUE(openLog(folder));
  logInfo("start", "launcher {} starting", "1.2.3");
  // Each control character must become a space, leaving "two lines  and a bell " on one line.
  logWarning("mirror", "two\nlines\r\tand a bell\a");
  std::string huge;
  for (int i = 0; i < 3000; ++i) huge += "更新";  // 18000 bytes, cut inside no character
  logError("page", "{}", huge);
  closeLog();
  // Logged after closeLog, so it is dropped: the file keeps three lines.
  logInfo("start", "after the close");

  const std::string text = fileText(folder / kLogFileName);
  const auto written = lines(text);
  ASSERT_EQ(written.size(), 3u) << text;
  const std::pair<std::string, std::string> expected[] = {
      {"INFO", "start"}, {"WARN", "mirror"}, {"ERROR", "page"}};
  std::smatch match;
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_TRUE(std::regex_match(written[i], match, kLine)) << written[i].substr(0, 200);
    EXPECT_EQ(match[1], expected[i].first);
    EXPECT_EQ(match[2], expected[i].second);
  }
  EXPECT_TRUE(written[0].ends_with("start: launcher 1.2.3 starting"));
  EXPECT_TRUE(written[1].ends_with("mirror: two lines  and a bell ")) << written[1];
  // The message starts after "page: ", which is 6 bytes.
  const std::string cut = written[2].substr(written[2].find("page: ") + 6);
  EXPECT_LE(cut.size(), 8192u) << "a huge message is cut";
  // With only three-byte characters, a cut of at most 8192 bytes on a character boundary is 8187
  // or 8190 bytes; these bounds and the modulo check pin it there.
  EXPECT_GT(cut.size(), 8186u);
  EXPECT_EQ(cut, huge.substr(0, cut.size())) << "cut between characters";
  EXPECT_EQ(cut.size() % 3, 0u) << "cut between characters";
  EXPECT_EQ(modeOf(folder / kLogFileName), 0600u);

  // Opened again, the log goes on where it was, and a file made readable by others is made private.
  ::chmod((folder / kLogFileName).c_str(), 0644);
  // Reopened after the chmod to 0644, so the mode must go back to 0600 and the fourth line is
  // appended.
  ASSERT_TRUE(openLog(folder));
  logInfo("start", "second run");
  closeLog();
  EXPECT_EQ(lines(fileText(folder / kLogFileName)).size(), 4u);
  EXPECT_EQ(modeOf(folder / kLogFileName), 0600u);
}

TEST(SupportLog, RotatesAtOneMebibyteIntoOneOlderFile) {
  TempDir folder;
  // A rotated file from before; the first rotation must replace it.
  folder.write(std::string(kRotatedLogFileName), "ancient history\n");
  ASSERT_TRUE(openLog(folder.path()));
  const std::string padding(100, '.');
  constexpr int kLines = 25000;  // about 3.4 MiB: two rotations
  for (int i = 0; i < kLines; ++i) {
    logInfo("download", "line {} {}", i, padding);
    if (i % 1000 == 0) flushLog();  // the pending cap must not drop lines here
  }
  closeLog();

  const std::string current = fileText(folder.path() / kLogFileName);
  const std::string older = fileText(folder.path() / kRotatedLogFileName);
  EXPECT_LE(current.size(), kLogRotateBytes);
  EXPECT_LE(older.size(), kLogRotateBytes);
  // A line here is about 150 bytes, so an older file within 200 bytes of the cap shows that
  // rotation waited until the next line would not fit.
  EXPECT_GT(older.size(), kLogRotateBytes - 200) << "rotated only when the next line did not fit";
  EXPECT_EQ(older.find("ancient"), std::string::npos) << "the file before the older one is dropped";
  EXPECT_EQ(modeOf(folder.path() / kLogFileName), 0600u);
  EXPECT_EQ(modeOf(folder.path() / kRotatedLogFileName), 0600u);

  // Together the two files hold an unbroken run of whole lines ending with the last one written.
  std::vector<std::string> all = lines(older);
  for (auto& line : lines(current)) all.push_back(std::move(line));
  const std::regex numbered(R"(.* download: line (\d+) \.{100})");
  std::smatch match;
  // With N lines kept, they must be exactly lines kLines-N to kLines-1 in order, so nothing is
  // lost or repeated within the run.
  int expected = kLines - static_cast<int>(all.size());
  EXPECT_GT(expected, 0);
  for (const std::string& line : all) {
    ASSERT_TRUE(std::regex_match(line, match, numbered)) << line;
    ASSERT_EQ(std::stoi(match[1]), expected++);
  }
  EXPECT_EQ(expected, kLines);
}

TEST(SupportLog, ConcurrentThreadsNeverTearLines) {
  TempDir folder;
  ASSERT_TRUE(openLog(folder.path()));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's payload is 40+t copies of its own letter, so a line mixing two threads' text
    // fails the payload check.
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) logInfo("extract", "thread {} line {} {}", t, i, std::string(40 + t, 'a' + t));
    });
  }
  for (auto& thread : threads) thread.join();
  closeLog();

  const std::regex event(R"(.* extract: thread (\d) line (\d+) ([a-z]+))");
  // Lines dropped because writing fell behind are reported by one WARN line carrying their count.
  const std::regex dropped(R"(.* WARN log: (\d+) lines dropped: the disk did not keep up)");
  std::vector<int> next(kThreads, 0);
  int seen = 0, lost = 0;
  std::smatch match;
  // The rotated file is read first, since rotation may have happened during the run.
  for (const auto& file : {kRotatedLogFileName, kLogFileName}) {
    for (const std::string& line : lines(fileText(folder.path() / file))) {
      if (std::regex_match(line, match, dropped)) {
        lost += std::stoi(match[1]);
        continue;
      }
      ASSERT_TRUE(std::regex_match(line, match, event)) << "torn line: " << line;
      const int t = std::stoi(match[1]);
      const int i = std::stoi(match[2]);
      EXPECT_EQ(match[3], std::string(40 + t, 'a' + t)) << line;
      // At least, not equal: dropped lines can leave gaps, but a thread's lines never go
      // backwards.
      EXPECT_GE(i, next[t]) << "a thread's lines stay in order";
      next[t] = i + 1;
      ++seen;
    }
  }
  EXPECT_EQ(seen + lost, kThreads * kPerThread) << "every line is written or counted as dropped";
}

// Checked with the file system's view of an ordinary user where the tests run as root, who may
// write anywhere.
class AsOrdinaryUser {
 public:
  // setfsuid changes only the uid used for file access checks, so root's files are checked as an
  // ordinary user's would be; a non-root run changes nothing, and the destructor restores uid 0.
  AsOrdinaryUser() : wasRoot_(::geteuid() == 0) {
    if (wasRoot_) ::setfsuid(kNobody);
  }
  ~AsOrdinaryUser() {
    if (wasRoot_) ::setfsuid(0);
  }

 private:
  bool wasRoot_;
};

TEST(SupportLog, AnUnusableLogLeavesTheLauncherRunningWithoutOneAndSaysSoOnce) {
  struct Case {
    std::string name;
    // False when it cannot be planted here (another user's file needs root).
    std::function<bool(const fs::path& folder, const fs::path& elsewhere)> plant;
    // When set, only openLog runs with the ordinary user's file access.
    bool asOrdinaryUser = false;
  };
  const Case cases[] = {
      {"folder is a file", [](const fs::path& folder, const fs::path&) { return bool(writeFileAtomic(folder, "not a folder")); }},
      {"log is a link to a file",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directories(folder);
         // The log name points to a file outside the folder, which the log must not follow and
         // write into.
         fs::create_symlink(elsewhere / "victim", folder / kLogFileName);
         return bool(writeFileAtomic(elsewhere / "victim", "precious\n"));
       }},
      {"log is a link to nowhere",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directories(folder);
         // A dangling link: following it would create planted in the other folder.
         fs::create_symlink(elsewhere / "planted", folder / kLogFileName);
         return true;
       }},
      {"log is a pipe",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         // A named pipe takes the log file's place.
         return ::mkfifo((folder / kLogFileName).c_str(), 0600) == 0;
       }},
      {"log of another user",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         writeFileAtomic(folder / kLogFileName, "theirs\n", 0600);
         // chown to another user needs root; otherwise the plant fails and the case is skipped.
         return ::chown((folder / kLogFileName).c_str(), kNobody, kNobody) == 0;
       }},
      {"folder cannot be written",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         ::chmod(folder.parent_path().c_str(), 0755);
         return ::chmod(folder.c_str(), 0555) == 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, elsewhere;
    const fs::path folder = root.path() / "cangling-launcher";
    if (!c.plant(folder, elsewhere.path())) {
      std::cerr << "not checked, could not be planted here: " << c.name << "\n";
      continue;
    }

    testing::internal::CaptureStderr();
    Result<> opened;
    {
      // The optional scope ends before the writes, so root's file access is back for the logging
      // and the cleanup.
      std::optional<AsOrdinaryUser> user;
      if (c.asOrdinaryUser) user.emplace();
      opened = openLog(folder);
    }
    // A hundred errors after a failed open must produce the complaint only once, and must write
    // nowhere.
    for (int i = 0; i < 100; ++i) logError("download", "line {}", i);
    flushLog();
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(opened);
    EXPECT_EQ(occurrences(said, "无法写入日志"), 1u) << said;
    // The complaint names the log file's path.
    EXPECT_NE(said.find((folder / kLogFileName).string()), std::string::npos) << said;
    EXPECT_EQ(fileText(elsewhere.path() / "victim").find("line"), std::string::npos);
    EXPECT_FALSE(fs::exists(elsewhere.path() / "planted"));
    if (c.name == "log of another user") {
      EXPECT_EQ(fileText(folder / kLogFileName), "theirs\n");
    }
    ::chmod(folder.c_str(), 0755);
  }
}

TEST(SupportLog, AFullDiskEndsTheLogNotTheLauncher) {
  TempDir folder;
  ASSERT_TRUE(openLog(folder.path()));
  // A file size limit fails writes the way a full disk does.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the test
  // process; the old handler is kept so it can be restored.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Files this process writes may not grow past 4096 bytes.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  testing::internal::CaptureStderr();
  // Three rounds, each flushed: the first failed write ends the log, and later rounds must not
  // complain again.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) logError("download", "round {} line {}", round, i);
    flushLog();
  }
  const std::string said = testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previousHandler);
  logInfo("start", "no longer written");
  closeLog();

  EXPECT_EQ(occurrences(said, "无法写入日志"), 1u) << said;
  // The complaint includes the system's text for the EFBIG error.
  EXPECT_NE(said.find("File too large"), std::string::npos) << said;
  const std::string text = fileText(folder.path() / kLogFileName);
  EXPECT_LE(text.size(), 4096u);
  EXPECT_NE(text.find("round 0 line 0"), std::string::npos);
  EXPECT_EQ(text.find("no longer written"), std::string::npos);
}

// Percent-encodes every byte except letters, digits and -_.~ with upper-case hex, the form a
// secret would take in a URL.
std::string urlEncoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A request from the page's origin through the website proxy, its streamed body read to the end.
void proxied(const PageHandler& proxy, const std::string& path, const std::string& query, const HeaderList& headers) {
  PageResponse response;
  proxy(PageRequest{"GET", path, query, headers, "", path}, response);
  if (response.streamBody) response.streamBody([](std::string_view) { return true; });
}

// A whole session: the page's calls (partitions, an automatic-login launch, refusals and failures the
// player sees) and the website through the proxy (a cookie set, a request to a website that is down).
// No secret, in any encoding, reaches the log.
TEST(SupportLogSecrecy, AFullSessionLeavesNoSecretInTheLog) {
  const std::string account = "player.one@example.com";
  const std::string password = "Hunter2 pass/+=&?";
  const std::string cookie = "c00k1e-5ecret-value";
  const std::string query = "q-5ecret-value";
  // The first label of the page's host, so Host and Referer both carry it.
  const std::string secretLabel = "0fabf4db4fc9e28984e52b5d08b5f9df";
  const std::string pageHost = secretLabel + ".localhost:4567";
  // A unique name, so the game started here is the only process runTaskkill ends.
  const std::string gameExe = uniqueExeName("log-game");

  TempDir launcher, state;
  for (int i = 1; i <= 5; ++i) launcher.write("package/objects" + std::to_string(i) + ".pkg", "base");
  fs::create_directories(launcher.path() / "bin");
  // The built test game is copied under the unique name that the version file's exe entry points
  // to.
  fs::copy_file(fs::path(LAUNCHER_BINARY_DIR) / "stand-in-game", launcher.path() / "bin" / gameExe);
  const std::string package = zipOfFiles({{"data/s1.txt", "partition one"}});
  PackageMirror mirror;
  mirror.put("p1.zip", package);
  // Remote version file: partition s1 runs bin\<exe> with -window, installs p1.zip with its true
  // md5, and has one server.
  mirror.put("vrmt.txt", "[s1]\nname=一区\nexe=bin\\" + gameExe + "\nargs=-window\nver=7\npackage=p1.zip\nmd5=" +
                             md5Hex(package) + "\nserver1=龙腾|一区|192.0.2.10|7000|101\n");
  auto app = NewApp(Json{{"Mirrors", {mirror.base()}},
                         {"PatchBaseUrl", mirror.base()},
                         {"PatchLocalMd5FileName", "vrmt.txt"},
                         {"GameExeName", gameExe}}
                        .dump());
  app->launcherDirectory = [&] { return launcher.str(); };
  RecordingShell shell;
  app->ctx = &shell;
  // A unique process name, so nothing running matches it.
  app->processesEndedBeforeUpdate = {uniqueExeName("log-blocker")};
  const Bridge bridge = bindApp(*app);
  BridgeDispatcher dispatcher(&bridge);
  dispatcher.open();
  // The reply comes through a callback; the promise blocks until it arrives, and its text is
  // parsed as JSON.
  auto call = [&](const std::string& operation, const Json& args) {
    std::promise<std::string> reply;
    dispatcher.dispatch(operation, args, [&reply](std::string text) { reply.set_value(std::move(text)); });
    return Json::parse(reply.get_future().get());
  };

  TestHttpServer website, downWebsite;
  std::atomic<int> logins{0};
  website.server.Get("/login", [&](const httplib::Request&, httplib::Response& response) {
    ++logins;
    response.set_header("Set-Cookie", "sid=" + cookie + "; Path=/; HttpOnly");
    response.set_content("ok", "text/plain");
  });
  website.start();
  // Started only to get a URL, then stopped, so the proxy's request to it fails.
  downWebsite.start();
  const std::string downUrl = downWebsite.url("/");
  downWebsite.stop();
  const PageHandler proxy = newEmbeddedProxy(website.url("/"));
  const PageHandler downProxy = newEmbeddedProxy(downUrl);
  // The page's request carries the label in Host and Referer, the query in Referer, and the
  // cookie.
  const HeaderList fromPage = {{"Host", pageHost},
                               {"Referer", "http://" + pageHost + "/embedded/?next=" + query},
                               {"Cookie", "sid=" + cookie}};

  ASSERT_TRUE(openLog(state.path()));
  EXPECT_EQ(call("GetPartitions", Json::array())["ok"], true);
  // The first launch succeeds; an unknown partition, an empty password and a missing password are
  // then refused and logged as failures.
  EXPECT_EQ(call("LaunchGameWithAutoLogin", {"s1", account, password}), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("LaunchGameWithAutoLogin", {"s9", account, password})["ok"], false);
  EXPECT_EQ(call("LaunchGameWithAutoLogin", {"s1", account, ""})["ok"], false);
  EXPECT_EQ(call("LaunchGameWithAutoLogin", {"s1", account})["ok"], false);
  proxied(proxy, "/embedded/login", "next=" + query, fromPage);
  proxied(downProxy, "/embedded/news", "key=" + query, fromPage);
  EXPECT_EQ(logins, 1) << "the website was reached through the proxy";
  // Ends the game, then waits up to 10 s for two runningGames events before the log is closed.
  runTaskkill(gameExe);
  EXPECT_TRUE(shell.waitForEvents("runningGames", 2, 10s));
  closeLog();

  const std::string log = fileText(state.path() / kLogFileName);
  // The session is there...
  EXPECT_NE(log.find("launch: partition s1: started "), std::string::npos) << log;
  EXPECT_NE(log.find("with 2 argument(s), with automatic login"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR page: LaunchGameWithAutoLogin failed: 未找到远程分区: s9"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR page: LaunchGameWithAutoLogin failed: 账号或密码不能为空"), std::string::npos) << log;
  // ...and none of the secrets, in any form.
  const std::string token = loginTokenText(account, password);
  for (const std::string& secret : {password, account, token, cookie, query, secretLabel}) {
    // Each secret is checked as written, in base64, and percent-encoded.
    for (const std::string& form : {secret, base64Encode(secret), urlEncoded(secret)}) {
      EXPECT_EQ(log.find(form), std::string::npos) << form << " in\n" << log;
    }
  }
}

}  // namespace
