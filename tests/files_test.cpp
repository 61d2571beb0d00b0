/*
 * Tests the platform file helpers. removeAtomicWriteLeftovers must delete only files in the given
 * folder whose names are a dot, a name, a dash, sixteen lowercase hex digits and ".tmp". It must
 * leave directories, subfolders and every near-miss name in place. freeSpace is checked on a small
 * mounted file system, both before and after an atomic write. flushFileSystem must fail on a
 * missing path and name that path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Sorting makes the comparison with the expected list independent of directory iteration order.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteLeftoversTest, OnlyTheTemporaryFilesOfAtomicWritesGo) {
  TempDir dir;
  const std::vector<std::string> leftovers = {
      ".partitions_local.json-0123456789abcdef.tmp",
      ".launcher_version.txt-ffffffffffffffff.tmp",
      ".a-0000000000000000.tmp",
  };
  const std::vector<std::string> kept = {
      "partitions_local.json",
      "x-0123456789abcdef.tmp",                  // no leading dot
      ".x-0123456789ABCDEF.tmp",                 // not the digits the writer uses
      ".x-0123456789abcde.tmp",                  // one digit short
      ".x-0123456789abcdef0.tmp",                // one digit too many
      ".x_0123456789abcdef.tmp",                 // no dash
      ".x-0123456789abcdef.tmp.bak",
      ".-0123456789abcdef.tmp",                  // no name
      ".x-0123456789abcdeg.tmp",
  };
  for (const auto& name : leftovers) dir.write(name, "half");
  for (const auto& name : kept) dir.write(name, "mine");
  // A directory with a matching name must survive, because only files count as leftovers.
  fs::create_directory(dir.path() / ".folder-0123456789abcdef.tmp");
  // The matching file inside "sub" shows that removal does not recurse into subfolders.
  dir.write("sub/.nested-0123456789abcdef.tmp", "not in this folder");

  removeAtomicWriteLeftovers(dir.path());

  std::vector<std::string> expected = kept;
  expected.push_back(".folder-0123456789abcdef.tmp");
  expected.push_back("sub");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(dir.path()), expected);
  EXPECT_TRUE(fs::exists(dir.path() / "sub/.nested-0123456789abcdef.tmp"));
  // A missing folder is treated as empty rather than as an error.
  removeAtomicWriteLeftovers(dir.path() / "missing");  // nothing to do, nothing thrown
}

TEST(FreeSpaceTest, FollowsWhatIsWrittenOnTheFileSystem) {
  SmallFileSystem disk(1024 * 1024);
  // Mounting may need privileges the test run lacks, so these tests skip instead of failing.
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const auto empty = freeSpace(disk.path());
  ASSERT_TRUE(empty);
  // The fresh file system reports exactly its 1 MiB size as free, with no overhead subtracted.
  EXPECT_EQ(*empty, 1024u * 1024u);
  ASSERT_TRUE(writeFileAtomic(disk.path() / "half", std::string(512 * 1024, 'x')));
  // Passing the written file rather than the folder shows that a file path is measured on its own
  // file system: 1024 KiB minus 512 KiB written leaves 512 KiB.
  const auto half = freeSpace(disk.path() / "half");
  ASSERT_TRUE(half);
  EXPECT_EQ(*half, 512u * 1024u);
}

TEST(FreeSpaceTest, APathNotYetMadeIsMeasuredWhereItWouldBeCreated) {
  SmallFileSystem disk(1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // None of the three levels exist, yet the full 1 MiB is reported, so the measurement falls back
  // to an existing ancestor.
  const auto free = freeSpace(disk.path() / "not" / "made" / "yet");
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, 1024u * 1024u);
}

TEST(FreeSpaceTest, FlushingAMissingPathIsAnError) {
  TempDir dir;
  EXPECT_TRUE(flushFileSystem(dir.path()));
  const auto flushed = flushFileSystem(dir.path() / "missing");
  ASSERT_FALSE(flushed);
  // The error message must contain the path that was asked for.
  EXPECT_NE(flushed.error().message.find("missing"), std::string::npos);
}

}  // namespace
