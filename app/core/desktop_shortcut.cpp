/*
 * Puts a shortcut to the launcher on the user's desktop. It finds the desktop folder and names the
 * shortcut after the executable without its extension. It then creates the shortcut with the
 * executable's folder as the working directory, unless something already has that name.
 */
#include "app/core/desktop_shortcut.h"

#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "platform/desktop.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

bool pathExists(const fs::path& path) {
  std::error_code ec;
  // symlink_status is used, so a dangling link under the shortcut's name still counts as present
  // and is left alone.
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::string resolveDesktopDir() {
  if (const auto reported = reportedDesktopFolder()) {
    const std::string folder = trimSpace(*reported);
    std::error_code ec;
    // A reported folder that is blank after trimming, or does not exist, falls back to the home
    // folder's Desktop.
    if (!folder.empty() && fs::exists(folder, ec)) return folder;
  }
  if (const std::string home = homeFolder(); !home.empty()) {
    const fs::path desktop = fs::path(home) / "Desktop";
    std::error_code ec;
    if (fs::exists(desktop, ec)) return desktop.string();
  }
  return "";
}

std::string shortcutBaseName(std::string_view executableFileName) {
  return std::string(executableFileName.substr(0, executableFileName.rfind('.')));
}

void App::ensureDesktopShortcut() {
  const std::string desktop = resolveDesktopDir();
  if (desktop.empty()) return;
  const auto executable = launcherExecutable();
  if (!executable) return;
  const fs::path exe(*executable);
  const fs::path shortcut = fs::path(desktop) / (shortcutBaseName(exe.filename().string()) + std::string(shortcutExtension()));
  // An existing shortcut stays as it is, whatever it points to.
  if (pathExists(shortcut)) return;
  createDesktopShortcut(shortcut.string(), exe.string(), exe.parent_path().string());
}
