/*
 * Finds the folder that holds the game executable by walking the file system in widening passes.
 * searchExeUnder does a bounded depth-first walk with an explicit stack and skips system and
 * dependency folders by name. autoDetectGameDir first tries the launcher's own folder, then the
 * hint folders on each drive, then each drive root and common install folders at shallow depth,
 * then the desktop, and finally each whole drive. It stops at the first hit, and the public
 * wrapper records that hit as the game folder.
 */
#include "app/core/auto_detect.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "platform/desktop.h"
#include "platform/folder_listing.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kSkippedFolderNames = {
    "windows",  "$recycle.bin", "system volume information", "$windows.~bt", "$windows.~ws",
    "windows.old", "recovery",  "perflogs",                  "node_modules",
};

// The deep pass goes four times deeper than the common-folder pass, so it can take long on large
// drives.
constexpr int kHintDepth = 4;
constexpr int kCommonFolderDepth = 2;
constexpr int kDesktopDepth = 2;
constexpr int kDeepDepth = 8;

const char* const kCommonFolders[] = {"Games", "游戏", "Program Files", "Program Files (x86)"};

// One pending folder of a search; the root has depth 0.
struct item {
  std::string path;
  int depth = 0;
};

// A status error leaves the status as not-a-directory, so a missing or unreadable root counts as
// no folder.
bool isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

bool isExistingNonFolder(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::string childPath(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

}  // namespace

bool isSkippedFolderName(std::string_view name) {
  const std::string lower = toLowerUnicode(name);
  return std::find(kSkippedFolderNames.begin(), kSkippedFolderNames.end(), lower) != kSkippedFolderNames.end();
}

std::string searchExeUnder(const std::string& root, const std::string& fileName, int depthLimit) {
  if (!isFolder(root)) return "";
  std::vector<item> stack{{root, 0}};
  while (!stack.empty()) {
    item current = std::move(stack.back());
    stack.pop_back();
    if (isExistingNonFolder(fs::path(current.path) / fileName)) return current.path;
    // A folder at the limit is still checked for the file, but its subfolders are not listed. With
    // depthLimit 2, the root's grandchildren are checked and their children are never pushed.
    if (current.depth >= depthLimit) continue;
    auto names = subfolderNames(current.path);
    if (!names) continue;
    // Pushed in ascending order, so the last name is examined first.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (!isSkippedFolderName(name)) stack.push_back({childPath(current.path, name), current.depth + 1});
    }
  }
  return "";
}

std::vector<std::string> App::existingDrives() const {
  std::vector<std::string> drives;
  for (const std::string& root : driveRoots()) {
    std::error_code ec;
    if (fs::exists(fs::status(root, ec))) drives.push_back(root);
  }
  return drives;
}

std::string App::autoDetectGameDir() {
  const std::string exeName = cfg.GameExeName;
  emitEvent("status", "正在检测游戏目录...");
  // Checked first, so a launcher placed inside the game folder needs no search at all.
  if (const std::string launcherDir = exeDir(); isValidGameDir(launcherDir)) return launcherDir;

  const std::vector<std::string> drives = existingDrives();
  emitEvent("status", "正在检测常见安装位置...");
  for (const std::string& drive : drives) {
    for (const std::string& hint : cfg.GameDirHints) {
      if (auto found = searchExeUnder(childPath(drive, hint), exeName, kHintDepth); !found.empty()) return found;
    }
  }
  for (const std::string& drive : drives) {
    // Drives are taken in the order driveRoots gives them, and each drive's root and common
    // folders are tried before the next drive.
    if (auto found = searchExeUnder(drive, exeName, kCommonFolderDepth); !found.empty()) return found;
    for (const char* folder : kCommonFolders) {
      if (auto found = searchExeUnder(childPath(drive, folder), exeName, kCommonFolderDepth); !found.empty()) return found;
    }
  }
  if (const std::string home = homeFolder(); !home.empty()) {
    if (auto found = searchExeUnder(childPath(home, "Desktop"), exeName, kDesktopDepth); !found.empty()) return found;
  }

  emitEvent("status", "正在深度搜索整个磁盘…可能较慢，请稍候");
  for (const std::string& drive : drives) {
    if (auto found = searchExeUnder(drive, exeName, kDeepDepth); !found.empty()) return found;
  }
  return "";
}

std::string App::AutoDetectGameDir() {
  std::string found = autoDetectGameDir();
  // The folder is returned even when it cannot be recorded.
  if (!found.empty()) (void)saveGameDir(found);
  return found;
}
