/*
 * Checks the remote version file for a newer launcher and replaces the running launcher with it.
 * checkLauncherUpdate picks the fastest mirror and stores its base URL and version content under
 * mu. It then compares the [launcher] section with the locally recorded state. applyLauncherUpdate
 * reads that stored base URL back under the same lock, so it relies on checkLauncherUpdate having
 * run first. The package is downloaded under a temporary name, verified, renamed into place,
 * optionally test-unpacked and recorded before an updater process takes over and the launcher
 * quits.
 */
#include "app/updates/self_update.h"

#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/remote/mirrors.h"
#include "app/remote/version_file.h"
#include "app/updates/download.h"
#include "app/updates/windows_path.h"
#include "app/updates/zip_extract.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/updater.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadyStatus = "就绪，点击启动游戏选择分区";

// Deletes one file and ignores every error, such as the file not existing, so cleanup never hides
// the failure being reported.
void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Like removeQuietly, but for a whole folder tree; used for the staging folder.
void removeTreeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

bool launcherNeedsUpdate(const LauncherUpdateInfo& announced, const LocalLauncherState& recorded) {
  if (!announced.Md5.empty() && !recorded.md5.empty()) return !checksumsMatch(recorded.md5, announced.Md5);
  return recorded.version != announced.Ver;
}

void launchUpdaterScript(const std::optional<std::string>& executable, const std::string& packagePath,
                         const std::string& launcherDir) {
  // With no known executable no updater is started, yet the caller still quits.
  if (!executable) return;
  (void)startLauncherUpdater(*executable, packagePath, launcherDir);
}

void App::checkLauncherUpdate() {
  const std::vector<std::string> mirrors = getMirrorList();
  // Without mirrors there is nothing to compare, so the launcher counts as ready as it is.
  if (mirrors.empty()) {
    emitEvent("status", kReadyStatus);
    return;
  }
  emitEvent("status", "正在选择最快线路...");
  const MirrorChoice choice = selectFastestAndFetch(mirrors, cfg.PatchLocalMd5FileName, versionFileTrust());
  // A non-empty refusal means some mirror answered but its version file was refused, as opposed to
  // no mirror answering; launching stays possible either way.
  if (choice.baseUrl.empty() || choice.content.empty()) {
    emitEvent("status", choice.refusal.empty() ? "所有线路均不可用，可继续使用"
                                                : "所有线路的版本信息均未通过校验（" + choice.refusal + "），可继续使用");
    return;
  }
  {
    // The lock is needed because applyLauncherUpdate reads selectedBaseUrl back under mu instead
    // of taking the choice as an argument.
    std::lock_guard lock(mu);
    selectedBaseUrl = choice.baseUrl;
    versionContent = choice.content;
  }
  emitEvent("status", "已连接线路：" + choice.baseUrl);

  const std::optional<LauncherUpdateInfo> announced = parseLauncherSection(choice.content);
  if (!announced || announced->Ver.empty()) {
    emitEvent("status", kReadyStatus);
    return;
  }
  emitEvent("version", "启动器版本：" + announced->Ver);

  const std::string launcherDir = exeDir();
  if (!launcherNeedsUpdate(*announced, readLocalLauncherState(launcherDir))) {
    // The announced version and MD5 are recorded even when nothing is installed. For example, with
    // matching checksums but recorded version "1.0" against announced "1.1", the record becomes
    // "1.1" and later checks stay quiet.
    writeLocalLauncherState(launcherDir, announced->Ver, announced->Md5);
    emitEvent("status", kReadyStatus);
    return;
  }
  logInfo("update", "launcher {} announced, updating", announced->Ver);
  emitEvent("status", "发现新版本 " + announced->Ver + "，正在更新启动器...");
  // Launching stays disabled on success, because the process quits; only a failure turns it back
  // on.
  emitEvent("launchEnabled", false);
  if (auto applied = applyLauncherUpdate(*announced); !applied) {
    logError("update", "launcher update failed: {}", applied.error().message);
    emitEvent("status", "启动器更新失败: " + applied.error().message);
    emitEvent("launchEnabled", true);
  }
}

Result<> App::applyLauncherUpdate(const LauncherUpdateInfo& info) {
  std::string baseUrl;
  {
    std::lock_guard lock(mu);
    baseUrl = selectedBaseUrl;
  }
  // Both a package name and its MD5 are required. A name such as "..\x.zip" or "C:\x.zip" is
  // refused so the package cannot land outside the launcher folder.
  if (info.Package.empty()) return fail("远程未配置启动器更新包名（[launcher] package=）");
  if (info.Md5.empty()) return fail("远程未配置启动器更新包的 MD5（[launcher] md5=）");
  const std::optional<fs::path> relative = localRelativePath(info.Package);
  if (!relative) return fail("启动器更新包名 {} 指向启动器目录之外", info.Package);

  const fs::path launcherDir = exeDir();
  const fs::path package = launcherDir / *relative;
  // Downloading under a separate name leaves any earlier package untouched until the new bytes are
  // verified.
  const fs::path download = launcherDir / (relative->string() + ".downloading");
  const std::string url = packageUrl(baseUrl, info.Package);
  const PackageChecksums expected{info.Md5, info.Sha256};
  logInfo("update", "downloading launcher {} from {}", info.Ver, url);
  auto downloaded = downloadWithProgress(
      url, download,
      [this](int64_t received, int64_t total, double rate) {
        emitEvent("launcherUpdateProgress", Json{{"percent", downloadPercent(received, total)}, {"speed", rateText(rate)}});
      },
      !expected.sha256.empty());
  if (!downloaded) {
    removeQuietly(download);
    return std::unexpected(downloaded.error());
  }
  // A download that fails or does not match the announced checksums is deleted, so the next
  // attempt starts from an empty file.
  if (!downloadMatches(url, *downloaded, expected)) {
    removeQuietly(download);
    return fail("更新包 MD5 校验失败");
  }
  // The old package is removed first so the rename does not meet an existing file.
  removeQuietly(package);
  std::error_code renameError;
  fs::rename(download, package, renameError);
  if (renameError) return fail("rename {} {}: {}", download.string(), package.string(), renameError.message());

  // Where the launcher unpacks the package itself, every entry is checked before anything of the
  // installed launcher is touched: a package that would write outside its folder or create a link
  // fails here like any other broken package.
  if (const std::string staging = launcherStagingFolder(launcherDir.string()); !staging.empty()) {
    // The staging folder is emptied first so leftovers from an earlier attempt cannot mix in. On
    // failure both the staging folder and the package go.
    removeTreeQuietly(staging);
    if (auto unpacked = extractZipOverwrite(package, staging); !unpacked) {
      removeTreeQuietly(staging);
      removeQuietly(package);
      return wrap("检查启动器更新包失败", unpacked.error());
    }
  }

  // The new version is recorded before the updater starts, because the process quits right after
  // and the next start compares against this record.
  writeLocalLauncherState(launcherDir, info.Ver, info.Md5);
  logInfo("update", "starting the updater for {} and quitting", package.string());
  launchUpdaterScript(launcherExecutable(), package.string(), launcherDir.string());
  // ctx may be null; then only the updater is started and the process is not ended from here.
  if (ctx) ctx->quit();
  return {};
}
