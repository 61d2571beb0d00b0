#pragma once
#include <string>
#include <vector>

#include "app/types.h"
#include "platform/error.h"

// How the game client is started and what it is handed for automatic login.

// The argument that tells the game client to sign in with the login hand-over file.
inline constexpr const char* kAutoLoginArgument = "-autologin";
// The login hand-over file in the launcher directory.
inline constexpr const char* kLoginTokenFileName = ".login_token";

struct GameCommand {
  std::string program;
  std::vector<std::string> args;
  std::string workingDirectory;

  bool operator==(const GameCommand&) const = default;
};

// The partition's Exe below the launcher directory ("\" separates like "/"), its Args split at runs
// of white space, then "-autologin" when asked for; run in the launcher directory. An Exe with a
// drive, a network share or a ".." element would start a program outside the game directory and is
// refused.
Result<GameCommand> gameCommand(const std::string& launcherDirectory, const PartitionInfo& partition, bool autoLogin);

// The hand-over file's content: Base64 of account "|:|" password, no line ending.
std::string loginTokenText(const std::string& account, const std::string& password);
