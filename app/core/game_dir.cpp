/*
 * Decides whether a folder is the game folder and records the user's choice. A folder is valid
 * when it holds the configured executable as a non-folder, and ready when its package folder holds
 * the five base packages. Readiness is judged in the launcher's own folder, because gameDir
 * returns exeDir. Both setters validate first and then go through saveGameDir.
 */
#include "app/core/game_dir.h"

#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

const char* const kBasePackages[] = {"objects1.pkg", "objects2.pkg", "objects3.pkg", "objects4.pkg", "objects5.pkg"};

bool isExistingNonDirectory(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::string notFoundMessage(const Config& cfg) {
  return fmt::format("该目录下未找到 {}，请确认选择的是游戏根目录", cfg.GameExeName);
}

}  // namespace

std::string settingsFileText(const std::string& folder) {
  return "{\n  \"GameDir\": " + quoteJsonString(folder) + "\n}";
}

std::string App::exeDir() const { return launcherDirectory(); }

std::string App::gameDir() const { return exeDir(); }

bool App::isValidGameDir(const std::string& folder) const {
  if (folder.empty()) return false;
  return isExistingNonDirectory(fs::path(folder) / cfg.GameExeName);
}

bool App::hasRequiredGamePackages(const std::string& folder) const {
  for (const char* name : kBasePackages) {
    if (!isExistingNonDirectory(fs::path(folder) / "package" / name)) return false;
  }
  return true;
}

Result<> App::requireGameReady() const {
  if (hasRequiredGamePackages(gameDir())) return {};
  return fail("游戏文件不完整，请确认启动器位于游戏根目录，且 package 目录包含 objects1.pkg 至 objects5.pkg");
}

Result<> App::saveGameDir(const std::string& folder) {
  // The file is written first; if that fails, the in-memory path stays unchanged, so memory never
  // holds a folder the file does not record.
  auto written = writeFileAtomic(fs::path(exeDir()) / "settings_local.json", settingsFileText(folder));
  if (!written) return written;
  std::lock_guard lock(mu);
  gameDirPath = folder;
  return {};
}

std::string App::GetGameDir() const { return gameDir(); }

bool App::IsGameReady() const { return hasRequiredGamePackages(gameDir()); }

Result<> App::SetGameDir(const std::string& folder) {
  // Surrounding spaces in a typed path are trimmed before validation, and the trimmed form is the
  // one saved.
  const std::string trimmed = trimSpace(folder);
  if (!isValidGameDir(trimmed)) return fail(notFoundMessage(cfg));
  return saveGameDir(trimmed);
}

Result<std::string> App::BrowseGameDir() {
  if (!ctx) return fail("打开目录选择失败: desktop shell is not running");
  auto chosen = ctx->openDirectoryDialog("选择游戏目录（包含 " + cfg.GameExeName + " 的文件夹）");
  if (!chosen) return wrap("打开目录选择失败", chosen.error());
  // An empty choice is a success carrying an empty string, and nothing is saved.
  if (chosen->empty()) return std::string();
  if (!isValidGameDir(*chosen)) return fail(notFoundMessage(cfg));
  if (auto saved = saveGameDir(*chosen); !saved) return std::unexpected(saved.error());
  return *chosen;
}
