/*
 * Supplies the partition list from the mirrors' version file, keeping the chosen mirror and the
 * file text under mu. GetPartitions serves the cached text when there is some, and otherwise picks
 * a mirror once. refreshRemotePartitions always fetches again, trying the last chosen mirror
 * first. resolveRemotePartition picks one partition by identifier from a fresh list.
 */
#include <algorithm>
#include <mutex>

#include "app/app.h"
#include "app/remote/mirrors.h"
#include "app/remote/version_file.h"
#include "platform/text.h"

Result<std::vector<PartitionInfo>> App::GetPartitions() {
  std::string content;
  {
    std::lock_guard lock(mu);
    content = versionContent;
  }
  // Only the first call pays for choosing a mirror; later calls parse the cached text.
  if (content.empty()) {
    const auto mirrors = getMirrorList();
    if (mirrors.empty()) return fail("未配置线路地址");
    emitEvent("status", "正在选择最快线路...");
    MirrorChoice choice = selectFastestAndFetch(mirrors, cfg.PatchLocalMd5FileName, versionFileTrust());
    if (choice.baseUrl.empty()) {
      // A signature refusal is reported in place of the plain network message, so the user learns
      // the file was rejected rather than unreachable.
      if (!choice.refusal.empty()) return fail("所有线路均无法获取可信的版本信息: {}", choice.refusal);
      return fail("所有线路均无法获取版本信息，请检查网络");
    }
    {
      std::lock_guard lock(mu);
      selectedBaseUrl = choice.baseUrl;
      versionContent = choice.content;
    }
    content = std::move(choice.content);
  }
  auto partitions = parsePartitions(content);
  if (partitions.empty()) return fail("未找到分区配置信息");
  return partitions;
}

Result<std::vector<PartitionInfo>> App::refreshRemotePartitions() {
  std::string selected;
  {
    std::lock_guard lock(mu);
    selected = trimTrailingSlashes(selectedBaseUrl);
  }
  std::vector<std::string> candidates;
  const auto addCandidate = [&candidates](const std::string& url) {
    std::string candidate = trimTrailingSlashes(trimSpace(url));
    // Spaces and trailing slashes are trimmed first, so a mirror equal to the selected one is
    // tried only once.
    if (candidate.empty() || std::ranges::find(candidates, candidate) != candidates.end()) return;
    candidates.push_back(std::move(candidate));
  };
  addCandidate(selected);
  for (const auto& mirror : getMirrorList()) addCandidate(mirror);

  // One after another: the mirror chosen last is asked first, the others only when it fails.
  const VersionFileTrust trust = versionFileTrust();
  std::string refusal;
  for (const auto& candidate : candidates) {
    auto file = fetchVersionFile(candidate, cfg.PatchLocalMd5FileName, kMirrorTimeout, trust);
    if (!file) {
      // Only the first signature problem is kept for the message; plain fetch errors just move on
      // to the next candidate.
      if (refusal.empty() && file.error().signature != SignatureProblem::None) refusal = file.error().cause.message;
      continue;
    }
    auto partitions = parsePartitions(file->content);
    if (partitions.empty()) continue;
    // acceptVersionFile runs only for a file that has also yielded partitions.
    acceptVersionFile(trust, file->signature);
    std::lock_guard lock(mu);
    selectedBaseUrl = candidate;
    versionContent = std::move(file->content);
    return partitions;
  }
  if (!refusal.empty()) return fail("无法获取可信的远程分区列表: {}", refusal);
  return fail("无法获取最新远程分区列表，请检查网络");
}

Result<PartitionInfo> App::resolveRemotePartition(const std::string& id) {
  const std::string wanted = trimSpace(id);
  if (wanted.empty()) return fail("未选择分区");
  const auto partitions = refreshRemotePartitions();
  if (!partitions) return std::unexpected(partitions.error());
  for (const auto& partition : *partitions) {
    if (partition.Id == wanted) return partition;
  }
  return fail("未找到远程分区: {}", wanted);
}
