// A partition update killed at random moments (SIGKILL, as in a crash or a power-off of the process)
// must never leave records that claim a package it has not finished, and the next update must bring
// the game folder to exactly what a clean install gives.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/updates/local_state.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/named_processes.h"
#include "tests/support/package_mirror.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_packages.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using FileTree = std::map<std::string, std::string>;  // relative path -> content ("<dir>" for folders)

std::string randomBytes(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

FileTree snapshot(const fs::path& root) {
  FileTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (relative == "partitions_local.json") continue;
    tree[relative] = entry.is_directory() ? "<dir>" : *readWholeFile(entry.path());
  }
  return tree;
}

// The paths whose presence or content differ, for a readable failure.
std::vector<std::string> differences(const FileTree& actual, const FileTree& expected) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : actual) {
    const auto it = expected.find(path);
    if (it == expected.end()) paths.push_back("extra " + path);
    else if (it->second != content) paths.push_back("changed " + path);
  }
  for (const auto& [path, content] : expected) {
    if (!actual.count(path)) paths.push_back("missing " + path);
  }
  return paths;
}

struct PackageFixture {
  std::string name;
  FileTree files;  // as extracted: UTF-8 names
  std::string bytes;
};

class UpdateCrashTest : public testing::Test {
 protected:
  UpdateCrashTest() {
    std::mt19937 random(20240613);
    addPackage("p1.zip", {{"data/a.bin", randomBytes(random, 1200000)}, {"shared.bin", randomBytes(random, 300000)}}, true);
    addPackage("p2.zip", {{"data/b.bin", randomBytes(random, 1200000)}, {"shared.bin", randomBytes(random, 300000)}, {"sub/dir/c.txt", "c"}}, false);
    addPackage("patch/p3.zip", {{"data/c.bin", randomBytes(random, 1200000)}, {"readme.txt", "three"}}, true);
    addPackage("p4.zip", {{"shared.bin", randomBytes(random, 400000)}, {"data/d.bin", randomBytes(random, 800000)}}, false);
    mirror.setPace(3ms);

    partition.Id = "s1";
    partition.Ver = "4";
    partition.Package = partition.Packages.front().Package;
    partition.Md5 = partition.Packages.front().Md5;
  }

  // Serves one more package of the partition, installed after those before it.
  void addPackage(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files, bool withGbkEntry) {
    PackageFixture fixture{name, {}, ""};
    std::vector<ZipEntryToWrite> entries;
    for (const auto& [path, content] : files) {
      fixture.files[path] = content;
      entries.push_back({path, content});
    }
    if (withGbkEntry) {
      entries.push_back({*encodeGbk("中文目录/名字.txt"), "gbk named " + name});
      fixture.files["中文目录/名字.txt"] = "gbk named " + name;
    }
    fixture.bytes = zipBytes(entries);
    mirror.put(name, fixture.bytes);
    partition.Packages.push_back({name, md5Hex(fixture.bytes)});
    packages.push_back(std::move(fixture));
  }

  std::unique_ptr<App> appIn(const fs::path& game) {
    auto app = NewApp(R"({"GameExeName":"crash-test-game.exe"})");
    app->launcherDirectory = [game] { return game.string(); };
    app->processesEndedBeforeUpdate = {blocker};
    app->selectedBaseUrl = mirror.base();
    return app;
  }

  // Runs the update in a child process.
  pid_t startUpdate(const fs::path& game) {
    auto app = appIn(game);
    const pid_t child = fork();
    if (child == 0) {
      const bool updated = app->updatePartition(partition).has_value();
      _exit(updated ? 0 : 1);
    }
    return child;
  }

  // Kills the child unless it has ended already. False when it finished first.
  static bool killUpdate(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status);
  }

  // Runs the update in a child process and kills it after `delay`. False when it finished first.
  bool updateKilledAfter(const fs::path& game, std::chrono::microseconds delay) {
    const pid_t child = startUpdate(game);
    std::this_thread::sleep_for(delay);
    return killUpdate(child);
  }

  // Updates again from whatever a killed update left, and expects exactly a clean install.
  void expectResumedToClean(const fs::path& game, const FileTree& cleanTree, const std::string& when) {
    ASSERT_TRUE(appIn(game)->updatePartition(partition)) << when;
    EXPECT_EQ(differences(snapshot(game), cleanTree), std::vector<std::string>{}) << when;
    EXPECT_EQ(readLocalPartitionStates(game), readLocalPartitionStates(cleanGame.path())) << when;
  }

  // Every package the records claim is wholly in place: each of its files holds its content, or
  // that of a later recorded package with the same file, or a part of a later package being written.
  void expectRecordsTruthful(const fs::path& game, const std::string& when) {
    const auto text = readWholeFile(game / "partitions_local.json");
    if (!text) return;
    ASSERT_NO_THROW((void)Json::parse(*text)) << when << ": the record is never half-written";
    const localPartitionState record = parseLocalPartitionStates(*text)["s1"];
    auto recorded = [&](size_t index) {
      const auto it = record.Packages.find(packages[index].name);
      return it != record.Packages.end() && it->second == partition.Packages[index].Md5;
    };
    for (size_t i = 0; i < packages.size(); ++i) {
      if (!recorded(i)) continue;
      for (const auto& [path, content] : packages[i].files) {
        const auto actual = readWholeFile(game / path);
        ASSERT_TRUE(actual) << when << ": " << packages[i].name << " claimed but " << path << " missing";
        std::string expected = content;
        bool laterInProgress = false;
        for (size_t j = i + 1; j < packages.size(); ++j) {
          const auto later = packages[j].files.find(path);
          if (later == packages[j].files.end()) continue;
          if (recorded(j)) {
            expected = later->second;
          } else if (later->second.starts_with(*actual)) {
            laterInProgress = true;
          }
        }
        EXPECT_TRUE(*actual == expected || laterInProgress)
            << when << ": " << packages[i].name << " is claimed but " << path << " does not hold it";
      }
    }
    if (!record.Ver.empty()) {
      for (size_t i = 0; i < packages.size(); ++i) EXPECT_TRUE(recorded(i)) << when << ": the version is recorded only at the end";
    }
  }

  PackageMirror mirror;
  TempDir cleanGame;
  std::vector<PackageFixture> packages;
  PartitionInfo partition;
  std::string blocker = uniqueExeName("crash-blocker");
};

TEST_F(UpdateCrashTest, KilledUpdatesResumeToACleanInstall) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(appIn(cleanGame.path())->updatePartition(partition));
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  const FileTree cleanTree = snapshot(cleanGame.path());
  ASSERT_EQ(cleanTree.count("中文目录/名字.txt"), 1u);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> moment(0, duration.count());
  int killedMidway = 0;
  for (int trial = 0; trial < 6; ++trial) {
    TempDir game;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::chrono::microseconds delay(moment(random));
      const std::string when = fmt::format("seed {}, trial {}, kill after {} us", seed, trial, delay.count());
      killedMidway += updateKilledAfter(game.path(), delay);
      expectRecordsTruthful(game.path(), when);
    }
    expectResumedToClean(game.path(), cleanTree, fmt::format("seed {}, trial {}", seed, trial));
  }
  EXPECT_GT(killedMidway, 0) << "the kills must land while updates run";
}

TEST_F(UpdateCrashTest, KilledWhileManyEntriesAreWrittenAtOnce) {
  std::mt19937 random(20261215);
  constexpr int kEntries = 600;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kEntries; ++i) files.push_back({fmt::format("many/{:03}.bin", i), randomBytes(random, 20000)});
  addPackage("many.zip", files, false);
  ASSERT_TRUE(appIn(cleanGame.path())->updatePartition(partition));
  const FileTree cleanTree = snapshot(cleanGame.path());

  const unsigned seed = std::random_device{}();
  std::mt19937 moments(seed);
  std::uniform_int_distribution<int> delayUs(0, 30000);
  int killedMidExtraction = 0;
  for (int trial = 0; trial < 5; ++trial) {
    TempDir game;
    const pid_t child = startUpdate(game.path());
    // The folder appears with the first entry of the last package: its extraction has begun.
    while (!fs::exists(game.path() / "many") && waitpid(child, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(100us);
    const int delay = delayUs(moments);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    const bool killed = killUpdate(child);
    const std::string when = fmt::format("seed {}, trial {}, kill {} us into the extraction", seed, trial, delay);
    if (killed && fs::exists(game.path() / "many")) {
      const auto placed = std::distance(fs::directory_iterator(game.path() / "many"), fs::directory_iterator());
      killedMidExtraction += placed < kEntries;
    }
    expectRecordsTruthful(game.path(), when);
    expectResumedToClean(game.path(), cleanTree, when);
  }
  EXPECT_GT(killedMidExtraction, 0) << "the kills must land while the entries are written";
}

}  // namespace
