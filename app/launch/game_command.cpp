/*
 * Builds the command that starts a partition's client, and the text of the automatic-login file.
 */
#include "app/launch/game_command.h"

#include <filesystem>

#include "app/updates/windows_path.h"
#include "platform/text.h"

Result<GameCommand> gameCommand(const std::string& launcherDirectory, const PartitionInfo& partition, bool autoLogin) {
  const auto relative = localRelativePath(partition.Exe);
  if (!relative) return fail("游戏程序路径无效（不在游戏目录内）: {}", partition.Exe);
  GameCommand command;
  // Absolute, because the program is looked up after the change into the working directory.
  const std::filesystem::path directory = std::filesystem::absolute(launcherDirectory);
  command.program = (directory / *relative).string();
  command.args = splitFields(partition.Args);
  if (autoLogin) command.args.push_back(kAutoLoginArgument);
  // The working directory keeps the launcher folder exactly as passed; only the program path is
  // made absolute.
  command.workingDirectory = launcherDirectory;
  return command;
}

std::string loginTokenText(const std::string& account, const std::string& password) {
  return base64Encode(account + "|:|" + password);
}
