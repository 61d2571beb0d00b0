/*
 * Tests a JSON-backed page storage file and a page key file. A saved object reads back unchanged
 * in a new instance. Damaged files, or files with values that are not strings, load as an empty
 * object. A save merges only the keys its instance changed since loading, so two launchers keep
 * each other's edits. The remaining tests cover how the path follows XDG_DATA_HOME, and check that
 * a 64-character lowercase hex key is created once, reused, replaced when damaged, and kept alone
 * in an owner-only file.
 */
#include "platform/shell/page_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class PageStorageTest : public testing::Test {
 protected:
  // Same folder and file name that pageStoragePath uses under the data home, but rooted in the
  // temporary directory.
  fs::path file() const { return dir.path() / "cangling-launcher" / "page_storage.json"; }
  // Reads the file as it is now, so tests see the merged result rather than any single instance's
  // view.
  Json onDisk() const { return Json::parse(readWholeFile(file()).value()); }

  TempDir dir;
};

TEST_F(PageStorageTest, WhatIsSavedIsLoadedNextTime) {
  PageStorageFile first(file());
  EXPECT_EQ(first.load(), Json::object());
  // All values are strings, one of them a JSON array held as text. The last key and value carry
  // escaping-sensitive characters and an embedded NUL, which survives only because of the explicit
  // length 12.
  const Json storage = {{"accounts", "[{\"id\":\"a1\",\"password\":\"sealed:…\"}]"},
                        {"selected_partition_id", "p7"},
                        {"odd \u2028 </script> \"key\"", std::string("nul\0in value", 12)}};
  ASSERT_TRUE(first.save(storage));

  PageStorageFile second(file());
  EXPECT_EQ(second.load(), storage);

  // The save must leave the file readable by its owner only (0600) and the folder it created at
  // 0700.
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(PageStorageTest, DamagedFilesLoadAsNothing) {
  // Empty text, invalid JSON, a non-object, a number value and a null value each load as an empty
  // object instead of partial data. The streamed content names the failing case.
  for (const char* content : {"", "not json", "[1,2]", "{\"a\": 1}", "{\"a\": \"x\", \"b\": null}"}) {
    dir.write("cangling-launcher/page_storage.json", content);
    EXPECT_EQ(PageStorageFile(file()).load(), Json::object()) << content;
  }
}

TEST_F(PageStorageTest, ChangesOfAnotherLauncherToOtherKeysSurvive) {
  PageStorageFile seed(file());
  seed.load();
  ASSERT_TRUE(seed.save({{"shared", "1"}, {"gone", "x"}}));

  // Both instances load the same seeded state. a adds from_a, then b changes shared and drops
  // gone. Each save applies only that instance's own differences from what it loaded, so b keeps
  // a's from_a.
  PageStorageFile a(file()), b(file());
  a.load();
  b.load();
  ASSERT_TRUE(a.save({{"shared", "1"}, {"gone", "x"}, {"from_a", "A"}}));
  ASSERT_TRUE(b.save({{"shared", "2"}}));  // b changed "shared" and removed "gone"
  EXPECT_EQ(onDisk(), Json({{"shared", "2"}, {"from_a", "A"}}));

  // a still holds the loaded shared "1" and gone "x", so its only change is dropping from_a. b's
  // shared "2" stays, and gone does not come back.
  ASSERT_TRUE(a.save({{"shared", "1"}, {"gone", "x"}}));  // a removed only its own key
  EXPECT_EQ(onDisk(), Json({{"shared", "2"}}));
}

TEST_F(PageStorageTest, NothingIsWrittenWhenNothingChanged) {
  // Saving an empty object over nothing succeeds without creating a file. A save holding a number
  // value fails and also writes nothing.
  PageStorageFile storage(file());
  storage.load();
  ASSERT_TRUE(storage.save(Json::object()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(storage.save({{"k", 1}}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST(PageStoragePath, UnderTheXdgDataHome) {
  // setenv changes the whole process, so the old value is kept and put back at the end. If it was
  // unset, it stays unset.
  const char* savedData = std::getenv("XDG_DATA_HOME");
  const std::string restore = savedData ? savedData : "";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);

  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(pageStoragePath(), fs::path("/data/home/cangling-launcher/page_storage.json"));
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  EXPECT_EQ(pageStoragePath(), fs::path(home) / ".local/share/cangling-launcher/page_storage.json");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(pageStoragePath(), fs::path(home) / ".local/share/cangling-launcher/page_storage.json");

  if (savedData) ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
}

}  // namespace

// Missing parent folders are created. The key is 64 lowercase hex characters and reads back
// unchanged on the next call. No temporary file remains beside it.
TEST(PageKeyTest, MadeOnceThenTheSameAtEveryStartAndPrivate) {
  TempDir dir;
  const auto path = dir.path() / "data" / "page_key";
  auto first = loadOrCreatePageKey(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = loadOrCreatePageKey(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), std::filesystem::directory_iterator()), 1);
}

// Content that is not a valid key is overwritten with a fresh key, which the file then holds and
// the next call returns unchanged.
TEST(PageKeyTest, ADamagedKeyFileIsReplacedByANewKeyThatLasts) {
  TempDir dir;
  const auto path = dir.write("page_key", "not a key");
  auto key = loadOrCreatePageKey(path);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(readWholeFile(path).value_or(""), *key);
  EXPECT_EQ(loadOrCreatePageKey(path).value_or(""), *key);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), std::filesystem::directory_iterator()), 1);
}
