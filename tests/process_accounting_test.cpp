/*
 * Tests CSV parsing of one line and splitting at line ends, and the counting of tasklist-style
 * output by image name. It also tests the `App` side of process accounting: which names count as
 * game processes, how many real processes carry those names, whether a game slot can be reserved,
 * and the `runningGames` events sent while a game is watched. The fixture starts real processes
 * under unique executable names in a temporary folder. It points the app's launcher directory at
 * that folder and its context at a `RecordingShell`, so events can be read back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/launch/csv_reader.h"
#include "app/launch/process_accounting.h"
#include "tests/support/named_processes.h"
#include "tests/support/recording_shell.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A `nullopt` case marks a malformed quote: an unclosed quote, text after a closing quote, a quote
// inside an unquoted field, or a blank before an opening quote. An empty line gives zero fields,
// while "a," gives two fields, the second one empty.
TEST(CsvReaderTest, FieldsOfOneLine) {
  using Fields = std::vector<std::string>;
  const struct {
    std::string line;
    std::optional<Fields> fields;
  } cases[] = {
      {R"("lztqol.exe","1234","Console","1","12,345 K")", Fields{"lztqol.exe", "1234", "Console", "1", "12,345 K"}},
      {R"(plain,"quoted",,"")", Fields{"plain", "quoted", "", ""}},
      {R"("say ""hi""","x")", Fields{R"(say "hi")", "x"}},
      {R"("""")", Fields{R"(")"}},
      {"a,", Fields{"a", ""}},
      {"one", Fields{"one"}},
      {"", Fields{}},
      {R"("unclosed,1)", std::nullopt},
      {R"("closed"then,1)", std::nullopt},
      {R"(bare"quote,1)", std::nullopt},
      {R"( "lead","x")", std::nullopt},
  };
  // The line is printed with any failure, so a failing row of the table can be found.
  for (const auto& c : cases) EXPECT_EQ(parseCsvLine(c.line), c.fields) << c.line;
}

// A line ends at LF, and only one CR before the LF is removed, so "a\r\r\n" keeps one CR. A final
// LF does not produce an empty last line, but an empty line between two others stays. Empty input
// gives no lines.
TEST(CsvReaderTest, LinesEndAtLfWithOneCrRemoved) {
  EXPECT_EQ(csvLines("a\r\nb\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(csvLines("a\r\n\r\nb\r\n"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(csvLines("a\r\r\n"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_TRUE(csvLines("").empty());
}

// The names include a quote and a non-ASCII name, which matches "we""ird.exe" and "龙.EXE". In the
// broken-lines case only the fifth line parses: the first two leave a quote open, the third has
// text after a closing quote, and the fourth has a bare quote. So the count is 1.
TEST(CountTasklistProcessesTest, CountsEveryLineWhoseImageNameIsAGameName) {
  const std::vector<std::string> names = {"lztqol.exe", "tvox.exe", "we\"ird.exe", "龙.exe"};
  const struct {
    const char* what;
    std::string output;
    int count;
  } cases[] = {
      {"one per line, CR LF", "\"lztqol.exe\",\"1\",\"Console\",\"1\",\"1,000 K\"\r\n\"lztqol.exe\",\"2\",\"Console\",\"1\",\"2,000 K\"\r\n", 2},
      {"letter case", "\"LZTQOL.EXE\",\"1\"\r\n\"Tvox.Exe\",\"2\"\r\n", 2},
      {"paths in the image name", "\"C:\\Games\\lztqol.exe\",\"1\"\n\"/opt/game/tvox.exe\",\"2\"\n", 2},
      {"blanks around the name", "\"  lztqol.exe \",\"1\"\n", 1},
      {"non-ASCII names lower-cased", "\"龙.EXE\",\"1\"\n", 1},
      {"unquoted fields and a last line without ending", "lztqol.exe,1\ntvox.exe", 2},
      {"only the image name", "\"lztqol.exe\"\n", 1},
      {"doubled quotes", "\"we\"\"ird.exe\",\"1\"\n", 1},
      {"a quoted comma keeps the field whole", "\"lztqol.exe,x\",\"1\"\n\"x,lztqol.exe\",\"2\"\n", 0},
      {"other programs", "\"notepad.exe\",\"1\"\n\"lztqol.exe.bak\",\"2\"\n\"\",\"3\"\n", 0},
      {"the image name only counts in the first field", "\"notepad.exe\",\"lztqol.exe\"\n", 0},
      {"broken lines are skipped, the rest counted",
       "\"lztqol.exe\r\n\"lztqol.exe\",\"1\r\n\"lztqol.exe\"x,\"2\"\r\nlztqol\"exe,3\r\n\"lztqol.exe\",\"4\"\r\n", 1},
      {"empty lines", "\r\n\n\"tvox.exe\",\"1\"\r\n\r\n", 1},
      {"no output", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(countTasklistProcesses(c.output, names), c.count) << c.what;
}

// The key is the part after the last `\` or `/`, trimmed and lower-cased; the trim also removes
// the ideographic space U+3000. A trailing separator or blanks alone give an empty key.
TEST(ImageNameKeyTest, LastElementTrimmedLowerCased) {
  EXPECT_EQ(imageNameKey(" Bin\\Sub/LZTQOL.exe\u3000"), "lztqol.exe");
  EXPECT_EQ(imageNameKey("C:\\Games\\"), "");
  EXPECT_EQ(imageNameKey("   "), "");
}

// Members are built in declaration order, so `folder` exists before `running` uses its path. They
// are destroyed in reverse order, so `app` goes before the `shell` its `ctx` points to.
class ProcessAccountingTest : public testing::Test {
 protected:
  ProcessAccountingTest()
      : gameExe(uniqueExeName("acct-game")), app(NewApp(R"({"GameExeName":"Bin\\)" + gameExe + "\"}")), running(folder.path()) {
    app->launcherDirectory = [this] { return folder.str(); };
    app->ctx = &shell;
  }

  // Replaces the version text while holding `app->mu`, so it does not change under the app.
  void setVersionFile(const std::string& text) {
    std::lock_guard lock(app->mu);
    app->versionContent = text;
  }

  // Waits until the count the app sees is `expected` (processes take a moment to show or go).
  bool countBecomes(int expected, const std::vector<std::string>& extra = {}) {
    // Polls up to 250 times at 20 ms intervals, about five seconds, before giving up with false.
    for (int i = 0; i < 250; ++i) {
      if (app->countGameProcesses(extra) == expected) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir folder;
  std::string gameExe;
  RecordingShell shell;
  std::unique_ptr<App> app;
  NamedProcesses running;
};

// The expected order is the configured name, then the two fixed names, then the caller's extras.
// Extras are keyed; an empty one is dropped, and so is "tvox.exe", which is already a fixed name.
// Only `exe=` values from the version file add a name: a blank value, a section without `exe`, and
// the launcher section add nothing.
TEST_F(ProcessAccountingTest, NamesComeFromConfigurationFixedListCallerAndLastVersionFile) {
  EXPECT_EQ(app->gameProcessNames({" X\\Extra.EXE ", "", "tvox.exe"}),
            (std::vector<std::string>{gameExe, "mavo.exe", "tvox.exe", "extra.exe"}));

  setVersionFile("[s1]\nexe=sub\\Second.EXE\n[s2]\nexe=  \n[s3]\nname=no exe\n[launcher]\nver=1\n");
  EXPECT_EQ(app->gameProcessNames({}), (std::vector<std::string>{gameExe, "mavo.exe", "tvox.exe", "second.exe"}));
}

// The two copies of the game count as 2. The partition executable counts only once the version
// file names it, which gives 3. The extra executable counts only when it is passed in, which gives
// 4. `GetRunningGameCount` passes no extras, so it sees 3.
TEST_F(ProcessAccountingTest, CountsRunningProcessesOfEveryGameName) {
  const std::string partitionExe = uniqueExeName("acct-partition");
  const std::string extraExe = uniqueExeName("acct-extra");
  running.start(gameExe);
  running.start(gameExe);
  running.start(partitionExe);
  running.start(extraExe);
  EXPECT_TRUE(countBecomes(2)) << "the partition's executable counts only once the version file names it";

  setVersionFile("[s1]\nexe=client\\" + partitionExe + "\n");
  EXPECT_TRUE(countBecomes(3));
  EXPECT_TRUE(countBecomes(4, {extraExe}));
  EXPECT_EQ(app->GetRunningGameCount(), 3);
}

// Four games leave a slot free. An unnamed fifth process does not count, so a slot is still free.
// Passing its name makes the count 5, and the reservation is then refused.
TEST_F(ProcessAccountingTest, SlotIsFreeBelowFiveGames) {
  for (int i = 0; i < 4; ++i) running.start(gameExe);
  ASSERT_TRUE(countBecomes(4));
  EXPECT_TRUE(app->tryReserveGameSlot({}));
  const std::string partitionExe = uniqueExeName("acct-partition");
  running.start(partitionExe);
  EXPECT_TRUE(app->tryReserveGameSlot({}));
  ASSERT_TRUE(countBecomes(5, {partitionExe}));
  EXPECT_FALSE(app->tryReserveGameSlot({partitionExe}));
}

// The watch sends a count when it starts and another after the watched process ends: 2 with the
// partition running, then 1.
TEST_F(ProcessAccountingTest, WatchReportsTheCountAfterTheStartAndWhenTheGameEnds) {
  const std::string partitionExe = uniqueExeName("acct-partition");
  running.start(gameExe);
  const ProcessHandle game = running.start(partitionExe);
  ASSERT_TRUE(countBecomes(2, {partitionExe}));

  app->watchGameProcess(game, "sub\\" + partitionExe);
  ASSERT_EQ(shell.payloads("runningGames"), std::vector<Json>{Json(2)}) << "the first count is made before the watch returns";

  // The watch reaps the game itself: end it by signal without waiting here.
  kill(game.pid, SIGKILL);
  // Released from `running`, so only the watch reaps the process.
  running.release(game);
  ASSERT_TRUE(shell.waitForEvents("runningGames", 2, 10s));
  EXPECT_EQ(shell.payloads("runningGames"), (std::vector<Json>{Json(2), Json(1)}));
}

TEST_F(ProcessAccountingTest, AGameThatEndsAtOnceStillGivesBothCounts) {
  const std::string partitionExe = uniqueExeName("acct-partition");
  // `/bin/true` exits at once, possibly before the watch starts, and the watch must still send
  // both counts, ending at 0.
  const ProcessHandle game = running.start(partitionExe, {}, "/bin/true");
  running.release(game);
  app->watchGameProcess(game, partitionExe);
  ASSERT_TRUE(shell.waitForEvents("runningGames", 2, 10s));
  const auto counts = shell.payloads("runningGames");
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[1], Json(0));
  // Reaped by the watch: nothing of it is left to wait for.
  EXPECT_EQ(waitpid(game.pid, nullptr, WNOHANG), -1);
}

}  // namespace
