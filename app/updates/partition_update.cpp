#include "app/updates/partition_update.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/launch/process_accounting.h"
#include "app/remote/mirrors.h"
#include "app/updates/download.h"
#include "app/updates/local_state.h"
#include "app/updates/windows_path.h"
#include "app/updates/zip_extract.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartitionStatesFileName = "partitions_local.json";

void emitProgress(App& app, const std::string& partitionId, double percent, std::string speed, std::string status) {
  app.emitEvent("partitionProgress", ProgressEvent{partitionId, percent, std::move(speed), std::move(status)});
}

// The mirror packages come from: the one chosen last, else the fastest mirror now, else the
// configured patch address, which is then kept for the next package.
Result<std::string> packageBaseUrl(App& app) {
  {
    std::lock_guard lock(app.mu);
    if (!app.selectedBaseUrl.empty()) return app.selectedBaseUrl;
  }
  std::string baseUrl;
  if (const auto mirrors = app.getMirrorList(); !mirrors.empty()) {
    baseUrl = selectFastestAndFetch(mirrors, app.cfg.PatchLocalMd5FileName, app.versionFileTrust()).baseUrl;
  }
  if (baseUrl.empty()) baseUrl = trimTrailingSlashes(app.cfg.PatchBaseUrl);
  if (baseUrl.empty()) return fail("未配置更新下载地址");
  std::lock_guard lock(app.mu);
  app.selectedBaseUrl = baseUrl;
  return baseUrl;
}

// Downloads, checks and extracts one package over the game directory. Its record is the caller's.
Result<> installPackage(App& app, const std::string& partitionId, const PartitionPackage& package,
                        const std::string& counter, const std::string& baseUrl, const fs::path& gameDir) {
  const std::string& name = package.Package;
  // The name must lead to a file below the game directory: not outside it, and not the directory itself.
  const auto relative = localRelativePath(name);
  if (!relative || *relative == ".") return fail("更新包 {} 的路径无效，不能位于游戏目录之外", name);
  const fs::path archive = gameDir / *relative;
  const fs::path download = fs::path(archive).concat(".downloading");

  std::error_code ec;
  fs::create_directories(download.parent_path(), ec);
  if (ec) return fail("创建更新目录失败: mkdir {}: {}", download.parent_path().string(), ec.message());

  emitProgress(app, partitionId, 0, "", fmt::format("正在下载更新包 {}：{}...", counter, name));
  const std::string url = packageUrl(baseUrl, name);
  const PackageChecksums expected{package.Md5, package.Sha256};
  const auto downloaded = downloadWithProgress(url, download,
                                               [&](int64_t received, int64_t total, double rate) {
                                                 const double percent = downloadPercent(received, total);
                                                 emitProgress(app, partitionId, percent, rateText(rate),
                                                              fmt::format("更新包 {}：{} {:.1f}%", counter, name, percent));
                                               },
                                               !expected.sha256.empty());
  if (!downloaded) {
    fs::remove(download, ec);
    return wrap(fmt::format("下载更新包 {} 失败", name), downloaded.error());
  }
  if (!downloadMatches(url, *downloaded, expected)) {
    fs::remove(download, ec);
    return fail("更新包 {} 校验失败，文件可能已损坏，请重试", name);
  }
  fs::remove(archive, ec);
  fs::rename(download, archive, ec);
  if (ec) return fail("移动更新包 {} 失败: rename {} {}: {}", name, download.string(), archive.string(), ec.message());

  emitProgress(app, partitionId, 100, "", fmt::format("正在解压更新包 {}：{}...", counter, name));
  if (auto extracted = extractZipOverwrite(archive, gameDir); !extracted) {
    return wrap(fmt::format("解压更新包 {} 失败", name), extracted.error());
  }
  // The archive goes first, so the flush does not write out what is thrown away.
  fs::remove(archive, ec);
  // The record about to name this package must never outlive its files in a power cut.
  if (auto flushed = flushFileSystem(gameDir); !flushed) {
    return wrap(fmt::format("写入更新包 {} 的文件失败", name), flushed.error());
  }
  return {};
}

}  // namespace

Result<> closeProcessesBeforeUpdate(const std::vector<std::string>& names) {
  std::vector<std::string> handled;
  for (const auto& candidate : names) {
    const std::string name = imageNameKey(candidate);
    if (name.empty() || std::find(handled.begin(), handled.end(), name) != handled.end()) continue;
    handled.push_back(name);
    const auto exitCode = runTaskkill(name);
    if (!exitCode) return wrap(fmt::format("结束 {} 失败", name), exitCode.error());
    // 128: no such process, which is just as good.
    if (*exitCode != 0 && *exitCode != 128) return fail("结束 {} 失败: exit status {}", name, *exitCode);
  }
  return {};
}

Result<> App::updatePartition(const PartitionInfo& partition) {
  const fs::path dir = gameDir();
  LocalPartitionStates states = readLocalPartitionStates(dir);
  localPartitionState record = states[partition.Id];

  auto due = partitionPackagesNeedingUpdate(record, partition);
  if (!due) return std::unexpected(due.error());

  if (!due->empty()) {
    if (auto closed = closeProcessesBeforeUpdate(processesEndedBeforeUpdate); !closed) {
      return wrap("关闭运行中的游戏失败", closed.error());
    }
    auto baseUrl = packageBaseUrl(*this);
    if (!baseUrl) return std::unexpected(baseUrl.error());

    for (size_t i = 0; i < due->size(); ++i) {
      const PartitionPackage& package = (*due)[i];
      const std::string counter = fmt::format("{}/{}", i + 1, due->size());
      if (auto installed = installPackage(*this, partition.Id, package, counter, *baseUrl, dir); !installed) return installed;
      // Recorded as soon as it is in place, so a later failure resumes with the next package.
      record.Packages[package.Package] = package.Md5;
      states[partition.Id] = record;
      if (auto written = writeLocalPartitionStates(dir, states); !written) {
        logError("record", "partition {}: package {} not recorded: {}", partition.Id, package.Package, written.error().message);
        return wrap("记录更新包状态失败", written.error());
      }
      logInfo("record", "partition {}: package {} recorded as installed", partition.Id, package.Package);
    }
  }

  record.Md5 = partition.Md5;
  record.Ver = partition.Ver;
  states[partition.Id] = record;
  if (auto written = writeLocalPartitionStates(dir, states); !written) {
    logError("record", "partition {}: version {} not recorded: {}", partition.Id, partition.Ver, written.error().message);
    return wrap("记录分区版本失败", written.error());
  }
  logInfo("record", "partition {}: version {} recorded", partition.Id, partition.Ver);
  return {};
}

void App::RepairUpdate() {
  const fs::path dir = exeDir();
  std::error_code ec;
  fs::remove(dir / kPartitionStatesFileName, ec);
  if (const auto launcher = launcherExecutable()) {
    // Whether the new launcher starts is not waited for: this one quits either way.
    (void)startProcess(*launcher, {}, dir.string());
  }
  if (ctx) ctx->quit();
}
