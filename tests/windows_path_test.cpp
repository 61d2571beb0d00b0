/*
 * Checks the Windows path helpers against tables of inputs. cleanWindowsPath normalizes separators
 * and dot elements by Windows rules whatever the host. isWindowsAbsolutePath accepts only a drive
 * with a root, or a network path. hasParentElement matches ".." only as a whole element.
 * localRelativePath maps an archive name to a relative std::filesystem path, or to nothing when
 * the name would leave its base or carries a drive or share.
 */
#include <gtest/gtest.h>

#include "app/updates/windows_path.h"

namespace {

TEST(WindowsPathTest, CleanFollowsWindowsRulesOnEveryHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"a/b\\c", "a\\b\\c"},
      {"a//b\\\\c/", "a\\b\\c"},
      {"./a/./b/.", "a\\b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "..\\a"},
      {"a/../../b", "..\\b"},
      {"/../a", "\\a"},
      {"/", "\\"},
      {"C:", "C:."},
      {"C:/a/../b", "C:\\b"},
      {"C:a/..", "C:."},
      {"c:\\..\\x", "c:\\x"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"//server/share", "\\\\server\\share"},
  };
  // Streaming the input after EXPECT_EQ names the failing case, since every case in the loop fails
  // on the same line.
  for (const auto& [path, cleaned] : cases) EXPECT_EQ(cleanWindowsPath(path), cleaned) << path;
}

TEST(WindowsPathTest, AbsoluteMeansDriveWithRootOrNetworkPath) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\x", true}, {"C:/x", true},   {"z:\\", true}, {"\\\\server\\share\\x", true}, {"//server/share", true},
      {"C:x", false},  {"C:", false},    {"\\x", false}, {"/x", false},                  {"x\\y", false},
      {"1:\\x", false}, {"", false},
  };
  for (const auto& [path, absolute] : cases) EXPECT_EQ(isWindowsAbsolutePath(path), absolute) << path;
}

TEST(WindowsPathTest, ParentElementsAreWholeElementsOnly) {
  EXPECT_TRUE(hasParentElement(".."));
  EXPECT_TRUE(hasParentElement("a\\..\\b"));
  EXPECT_TRUE(hasParentElement("a/../b"));
  // ".." inside a longer element, as in "a..b" or "c..", is an ordinary name and not a step
  // upward.
  EXPECT_FALSE(hasParentElement("a..b/c.."));
  EXPECT_FALSE(hasParentElement("..."));
}

TEST(WindowsPathTest, LocalRelativePathStaysBelowItsBase) {
  const std::pair<const char*, std::optional<std::filesystem::path>> cases[] = {
      {"p1.zip", "p1.zip"},
      {"patch/p1.zip", "patch/p1.zip"},
      {"patch\\p1.zip", "patch/p1.zip"},
      {"/p1.zip", "p1.zip"},
      {"./a//p1.zip", "a/p1.zip"},
      {"packages\\season-two\\patches\\p1.zip", "packages/season-two/patches/p1.zip"},  // longer than any inline string
      {"../p1.zip", std::nullopt},
      {"a/../p1.zip", std::nullopt},
      {"C:\\p1.zip", std::nullopt},
      {"C:p1.zip", std::nullopt},
      {"\\\\server\\share\\p1.zip", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(localRelativePath(name), expected) << name;
}

}  // namespace
