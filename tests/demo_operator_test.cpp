/*
 * Runs the demo-operator program as a child process and checks it from outside. It serves a
 * version file from three local mirrors with chosen latencies, and fastest-mirror selection must
 * pick the quickest one. A forging mirror wins only when no signature check is made, a restart
 * republishes identical checksums, and a taken port or unknown option ends it with a message and
 * exit code. DemoOperator spawns the program with stdout and stderr on one pipe. Each test reads
 * until a marker appears, parses the printed mirror URLs, then stops the program or waits for it.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/config.h"
#include "app/remote/mirrors.h"
#include "app/remote/version_file.h"
#include "platform/files.h"
#include "tests/support/mirror_server.h"
#include "tests/support/temp_dir.h"

// Passed to posix_spawn so the child gets the test's own environment.
extern char** environ;

namespace {

// The demo operator as a child process with its output on a pipe.
class DemoOperator {
 public:
  explicit DemoOperator(std::vector<std::string> args) {
    // The program path becomes argv[0]; the rest of args follow unchanged.
    args.insert(args.begin(), std::string(LAUNCHER_BINARY_DIR) + "/demo-operator");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both stdout and stderr go to the pipe's write end, and the child drops the read end, so only
    // the test reads the output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    // argv points into the strings of args, which live until the constructor returns and so
    // outlast posix_spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~DemoOperator() {
    // wait sets pid_ to -1, so a process already reaped is not signalled again.
    if (pid_ > 0) stop();
    ::close(out_);
  }

  // Reads the output until `marker` shows or the process closes it (or 20 s pass); returns all read.
  std::string readUntil(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Polling 200 ms at a time keeps the deadline checked even while the child prints nothing.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      // A read of 0 means the child closed its output, so no marker can still arrive.
      if (n <= 0) break;
      output_.append(buffer, static_cast<size_t>(n));
    }
    // output_ accumulates across calls, so a later call also sees text and markers read earlier.
    return output_;
  }

  // Ends it with SIGTERM (when still running) and returns its exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Gives the exit code only for a normal exit and -1 for death by signal. A stop() result of 0
    // therefore means the program caught SIGTERM and exited cleanly.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(DemoOperatorTest, MirrorsServeTheVersionFileAndTheQuickestWins) {
  TempDir root;
  // Latencies of 300, 20 and 500 ms make mirror2, at index 1, the expected winner.
  DemoOperator demo({"--root", root.str(), "--ports", "free", "--mirror1-latency", "300", "--mirror2-latency", "20",
                     "--mirror3-latency", "500"});
  const std::string output = demo.readUntil("demo-operator ready");
  ASSERT_NE(output.find("demo-operator ready"), std::string::npos) << output;

  std::vector<std::string> mirrors;
  const std::regex url(R"(mirror\d \(\d+ ms\) (http://127\.0\.0\.1:\d+/files/))");
  for (std::sregex_iterator it(output.begin(), output.end(), url), end; it != end; ++it) mirrors.push_back((*it)[1]);
  ASSERT_EQ(mirrors.size(), 3u) << output;

  const MirrorChoice choice = selectFastestAndFetch(mirrors, "vrmt.txt");
  // The chosen base URL comes back without the trailing slash, hence the added "/".
  EXPECT_EQ(choice.baseUrl + "/", mirrors[1]);
  EXPECT_EQ(choice.content, readWholeFile(root.path() / "files" / "vrmt.txt").value());

  // The served file must describe at least four partitions, each with servers and a display name
  // distinct from its id.
  const auto partitions = parsePartitions(choice.content);
  ASSERT_GE(partitions.size(), 4u);
  for (const auto& partition : partitions) {
    EXPECT_FALSE(partition.Servers.empty()) << partition.Id;
    EXPECT_NE(partition.Name, partition.Id);
  }
  EXPECT_EQ(demo.stop(), 0);
}

TEST(DemoOperatorTest, ForgingMirrorAnswersFirstAndLosesToTheSignedFile) {
  TempDir root;
  // mirror1 forges its answer and replies at once, while mirror2 waits 200 ms.
  DemoOperator demo({"--root", root.str(), "--ports", "free", "--forge-mirror", "1", "--mirror2-latency", "200"});
  const std::string output = demo.readUntil("demo-operator ready");
  std::vector<std::string> mirrors;
  // The URL is group 2 here because group 1 is the optional ", forging".
  const std::regex url(R"(mirror\d \(\d+ ms(, forging)?\) (http://127\.0\.0\.1:\d+/files/))");
  for (std::sregex_iterator it(output.begin(), output.end(), url), end; it != end; ++it) mirrors.push_back((*it)[2]);
  ASSERT_EQ(mirrors.size(), 3u) << output;
  EXPECT_NE(output.find("mirror1 (0 ms, forging)"), std::string::npos) << output;

  // The demo configuration's key is the one the operator signs with.
  const Config demoConfig = decodeConfig(readWholeFile(std::string(LAUNCHER_SOURCE_DIR) + "/config/demo.json").value());
  // Trust is built from the demo configuration's keys plus the root folder. signingOn must hold,
  // or the verified run would prove nothing.
  const VersionFileTrust trust{decodeVersionFileKeys(demoConfig.VersionFileKeys), root.path()};
  ASSERT_TRUE(trust.signingOn());
  const MirrorChoice verified = selectFastestAndFetch(mirrors, "vrmt.txt", trust);
  EXPECT_EQ(verified.baseUrl + "/", mirrors[1]);
  EXPECT_EQ(verified.content, readWholeFile(root.path() / "files" / "vrmt.txt").value());

  // With no trust passed, the first answer wins even though its content names a forged package.
  const MirrorChoice unchecked = selectFastestAndFetch(mirrors, "vrmt.txt");
  EXPECT_EQ(unchecked.baseUrl + "/", mirrors[0]);
  EXPECT_NE(unchecked.content.find("package=forged_launcher.zip"), std::string::npos) << unchecked.content;
  EXPECT_EQ(demo.stop(), 0);
}

TEST(DemoOperatorTest, ARestartPublishesTheSameChecksums) {
  // Otherwise every demo start would make the launcher download every package (and itself) again.
  TempDir root;
  std::string published[2];
  // Runs the operator twice on the same root folder and keeps each published version file.
  for (auto& versionFile : published) {
    DemoOperator demo({"--root", root.str(), "--ports", "free"});
    ASSERT_NE(demo.readUntil("demo-operator ready").find("demo-operator ready"), std::string::npos);
    versionFile = readWholeFile(root.path() / "files" / "vrmt.txt").value();
    EXPECT_EQ(demo.stop(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the 2-second grain of ZIP times
  }
  EXPECT_NE(published[0].find("md5="), std::string::npos);
  // The version file must carry md5 lines, and the second start must reproduce the first byte for
  // byte.
  EXPECT_EQ(published[0], published[1]);
}

TEST(DemoOperatorTest, TakenPortStopsItWithAClearMessage) {
  // The held port makes the operator's listen on it fail.
  SilentMirror holder;  // a listening socket on some port
  const std::string port = std::to_string(holder.port());
  TempDir root;
  DemoOperator demo({"--root", root.str(), "--ports", "free", "--mirror2-port", port});
  // The first line of output suffices, since the program exits with code 1 right after the
  // message.
  const std::string output = demo.readUntil("\n");
  EXPECT_EQ(demo.wait(), 1);
  EXPECT_NE(output.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << output;
}

TEST(DemoOperatorTest, UnknownOptionIsRefused) {
  TempDir root;
  DemoOperator demo({"--root", root.str(), "--colour", "blue"});
  // An unknown option makes the program print usage and exit with code 2.
  const std::string output = demo.readUntil("usage:");
  EXPECT_EQ(demo.wait(), 2);
  EXPECT_NE(output.find("unknown option --colour"), std::string::npos) << output;
}

}  // namespace
