/*
 * Exercises the process helpers against real programs. Copies of sleep and sh, renamed to
 * Windows-style image names, are started with startProcess, found in the CSV text that runTasklist
 * returns, ended with runTaskkill and reaped with waitProcess. Each test works inside its own
 * TempDir, so the copied programs and output files go away with it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A copy of `sleep` under a game-like name, so the process list shows that name.
fs::path sleeperNamed(const TempDir& dir, const std::string& name) {
  const fs::path target = dir.path() / name;
  fs::copy_file("/bin/sleep", target);
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

// Counts each place where the image name appears in double quotes followed by a comma, so the name
// only matches as a whole CSV field. For "Stand In.exe" the search text is "\"Stand In.exe\",";
// restarting at at + 1 finds each occurrence exactly once.
int countImage(const std::string& csv, const std::string& image) {
  int n = 0;
  for (size_t at = csv.find("\"" + image + "\","); at != std::string::npos; at = csv.find("\"" + image + "\",", at + 1)) ++n;
  return n;
}

TEST(ProcessTest, TasklistShowsStartedProcessesAndTaskkillEndsThem) {
  TempDir dir;
  const fs::path exe = sleeperNamed(dir, "Stand In.exe");
  auto first = startProcess(exe.string(), {"60"}, dir.str());
  auto second = startProcess(exe.string(), {"60"}, dir.str());
  ASSERT_TRUE(first && second);

  auto list = runTasklist();
  ASSERT_TRUE(list);
  EXPECT_EQ(countImage(*list, "Stand In.exe"), 2);

  // Image names compare without regard to case, as on Windows.
  auto killed = runTaskkill("stand in.EXE");
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 0);
  // A process ended by a signal is reported as 128 plus the signal number, so both sleepers must
  // show SIGKILL rather than a normal exit.
  EXPECT_EQ(waitProcess(*first), 128 + SIGKILL);
  EXPECT_EQ(waitProcess(*second), 128 + SIGKILL);

  auto none = runTaskkill("stand in.exe");
  ASSERT_TRUE(none);
  // Once no process matches, the test expects taskkill to run and answer 128, not to fail
  // outright.
  EXPECT_EQ(*none, 128);
}

TEST(ProcessTest, TaskkillEndsTheChildrenOfAMatch) {
  TempDir dir;
  const fs::path shell = dir.path() / "parent.exe";
  fs::copy_file("/bin/sh", shell);
  const fs::path child = sleeperNamed(dir, "child.exe");
  // The shell receives the sleeper's path as $0 and runs it in the foreground. The trailing true
  // leaves the shell with work after the sleeper, so the shell stays alive as the sleeper's
  // parent.
  auto parent = startProcess(shell.string(), {"-c", "\"$0\" 60; true", child.string()}, dir.str());
  ASSERT_TRUE(parent);
  // Polls up to 100 times at 20 ms, about two seconds, until the shell has started the child.
  for (int i = 0; i < 100 && countImage(*runTasklist(), "child.exe") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(countImage(*runTasklist(), "child.exe"), 1);

  ASSERT_EQ(*runTaskkill("parent.exe"), 0);
  waitProcess(*parent);
  // The child may still be listed for a moment after the parent is reaped, so this polls again for
  // about two seconds before requiring it gone.
  for (int i = 0; i < 100 && countImage(*runTasklist(), "child.exe") != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(countImage(*runTasklist(), "child.exe"), 0);
}

TEST(ProcessTest, StartingAMissingProgramReportsTheSystemsReason) {
  TempDir dir;
  auto started = startProcess((dir.path() / "missing.exe").string(), {}, dir.str());
  ASSERT_FALSE(started);
  // The error message must carry the system's text for a missing file; the full message is printed
  // when the check fails.
  EXPECT_NE(started.error().message.find("No such file or directory"), std::string::npos) << started.error().message;
}

TEST(ProcessTest, ProcessRunsInTheGivenWorkingDirectoryWithItsArguments) {
  TempDir dir;
  // With sh -c, the word "sh" fills $0, so "a b" and "c" become $1 and $2. "a b" checks that an
  // argument containing a space arrives as one word.
  auto started = startProcess("/bin/sh", {"-c", "pwd > out.txt; echo \"$1|$2\" >> out.txt", "sh", "a b", "c"}, dir.str());
  ASSERT_TRUE(started);
  EXPECT_EQ(waitProcess(*started), 0);
  std::ifstream in(dir.path() / "out.txt");
  std::string cwd, args;
  std::getline(in, cwd);
  std::getline(in, args);
  // Both paths are made canonical, because the temporary folder may be reached through a symbolic
  // link, and then pwd's text would differ from dir.path().
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir.path()));
  EXPECT_EQ(args, "a b|c");
}

}  // namespace
