#include <filesystem>

#include "app/app.h"
#include "app/launch/game_command.h"
#include "app/launch/process_accounting.h"
#include "platform/files.h"
#include "platform/log.h"

namespace {

// The steps both launches share once the partition has been read afresh: its packages, its server
// list, the window limit, then the start. The launcher never waits for the game.
Result<> updateAndStart(App& app, const PartitionInfo& partition, bool autoLogin) {
  if (auto updated = app.updatePartition(partition); !updated) return updated;
  if (auto synced = app.syncPartitionServerAddr(partition); !synced) return synced;
  if (!app.tryReserveGameSlot({partition.Exe})) {
    return fail("最多同时开启 {} 个游戏窗口，请先关闭部分窗口", kMaxRunningGames);
  }
  auto command = gameCommand(app.exeDir(), partition, autoLogin);
  if (!command) return wrap("启动游戏失败", command.error());
  auto process = startProcess(command->program, command->args, command->workingDirectory);
  if (!process) return wrap("启动游戏失败", process.error());
  logInfo("launch", "partition {}: started {} with {} argument(s), {} automatic login", partition.Id, command->program,
          command->args.size(), autoLogin ? "with" : "without");
  app.watchGameProcess(*process, partition.Exe);
  if (app.ctx) app.ctx->minimiseWindow();
  return {};
}

}  // namespace

Result<> App::LaunchPartition(const PartitionInfo& partition) {
  if (auto ready = requireGameReady(); !ready) return ready;
  // Only the identifier of the page's record counts: the mirrors' record is the one started.
  auto fresh = resolveRemotePartition(partition.Id);
  if (!fresh) return std::unexpected(fresh.error());
  return updateAndStart(*this, *fresh, false);
}

Result<> App::LaunchGameWithAutoLogin(const std::string& id, const std::string& account, const std::string& password) {
  if (auto ready = requireGameReady(); !ready) return ready;
  if (account.empty() || password.empty()) return fail("账号或密码不能为空");
  auto fresh = resolveRemotePartition(id);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto written = writeLoginToken(account, password); !written) return written;
  return updateAndStart(*this, *fresh, true);
}

Result<> App::writeLoginToken(const std::string& account, const std::string& password) {
  // Written through a file created 0600, so the password is never readable by others, not even briefly.
  auto written = writeFileAtomic(std::filesystem::path(exeDir()) / kLoginTokenFileName, loginTokenText(account, password), 0600);
  if (!written) return wrap("写入Token文件失败", written.error());
  return {};
}
