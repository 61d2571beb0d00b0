/*
 * Downloads and installs the full game client next to the launcher. App::DownloadClient holds
 * clientDownloadMu for the whole run, so overlapping calls run one after another. It fetches the
 * version file under the configured trust and reads its [client] section. It then closes running
 * processes, downloads the package to "<package>.downloading" beside the executable while emitting
 * clientDownloadProgress events, and checks the package's checksums. Finally it unpacks the
 * package over that folder and returns the client version. Once the download file is created, it
 * is deleted on every return.
 */
#include "app/updates/client_download.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/app.h"
#include "app/remote/mirrors.h"
#include "app/remote/version_file.h"
#include "app/updates/download.h"
#include "app/updates/partition_update.h"
#include "app/updates/windows_path.h"
#include "app/updates/zip_extract.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// Applies only to fetching the version file.
constexpr std::chrono::seconds kVersionFileTimeout{15};

void emitClientProgress(App& app, double percent, const std::string& speed, const std::string& status) {
  app.emitEvent("clientDownloadProgress", Json{{"percent", percent}, {"speed", speed}, {"status", status}});
}

// Removes the file when the scope ends, whatever the outcome.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

}  // namespace

// Refuses any name containing "..", and any name whose last path element after a volume prefix is
// not the whole name: sub/client.zip gives client.zip and is refused, as is client..zip.
bool isBareClientPackageName(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return false;
  return lastPathElement(name.substr(windowsVolumeLength(name))) == name;
}

Result<std::string> App::DownloadClient() {
  std::lock_guard downloading(clientDownloadMu);
  const std::string baseUrl = trimTrailingSlashes(cfg.PatchBaseUrl);
  if (baseUrl.empty()) return fail("未配置客户端下载地址");

  const VersionFileTrust trust = versionFileTrust();
  const auto versionFile = fetchVersionFile(baseUrl, cfg.PatchLocalMd5FileName, kVersionFileTimeout, trust);
  if (!versionFile) return wrap("读取远程配置失败", versionFile.error().cause);
  // The signature is accepted as soon as the fetch succeeds, before the [client] section is
  // checked.
  acceptVersionFile(trust, versionFile->signature);

  const auto client = parseClientSection(versionFile->content);
  if (!client || client->Package.empty() || client->Md5.empty() || client->Ver.empty()) {
    return fail("远程配置的 [client] 必须包含 package、md5、ver");
  }
  if (!isBareClientPackageName(client->Package)) return fail("客户端包名无效");

  // Done before any download starts, so a failure here leaves no download file behind.
  if (auto closed = closeProcessesBeforeUpdate(processesEndedBeforeUpdate); !closed) {
    return wrap("关闭运行中的游戏失败", closed.error());
  }

  const fs::path dir = exeDir();
  const fs::path download = dir / (client->Package + ".downloading");
  // Declared before the download so the partial or finished package is removed both on failure and
  // after extraction.
  const RemoveOnExit removeDownload(download);

  emitClientProgress(*this, 0, "", "正在下载客户端：" + client->Package);
  const std::string url = packageUrl(baseUrl, client->Package);
  const PackageChecksums expected{client->Md5, client->Sha256};
  const auto downloaded = downloadWithProgress(url, download,
                                               [this](int64_t received, int64_t total, double rate) {
                                                 const double percent = downloadPercent(received, total);
                                                 emitClientProgress(*this, percent, rateText(rate),
                                                                    fmt::format("正在下载客户端：{:.1f}%", percent));
                                               },
                                               !expected.sha256.empty());
  if (!downloaded) return wrap("下载客户端失败", downloaded.error());
  if (!downloadMatches(url, *downloaded, expected)) return fail("客户端包 MD5 校验失败，请重试");

  emitClientProgress(*this, 0, "", "正在解压客户端：" + client->Package);
  const auto extracted = extractZipOverwriteProgress(download, dir, [this](double percent) {
    emitClientProgress(*this, percent, "解压中", fmt::format("正在解压客户端：{:.1f}%", percent));
  });
  if (!extracted) return wrap("解压客户端失败", extracted.error());
  emitClientProgress(*this, 100, "", "客户端解压完成");
  return client->Ver;
}
