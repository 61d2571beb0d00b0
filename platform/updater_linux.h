#pragma once
#include <string>
#include <string_view>

#include <sys/types.h>

// The updater script of the Linux launcher.

inline constexpr const char* kUpdaterScriptName = "_launcher_update.sh";

// `text` as one single-quoted /bin/sh word: every ' becomes '\'' so that nothing in it is expanded.
std::string shellQuoted(std::string_view text);

// The script: polls every 500 ms while process `pid` exists, moves everything in `stagingDir` over
// `launcherDir` (creating folders, replacing files), deletes `packagePath` and `stagingDir`, starts
// `executable` in `launcherDir` only when every file was moved, and deletes itself (`scriptPath`).
std::string updaterShellScriptText(pid_t pid, const std::string& stagingDir, const std::string& launcherDir,
                                   const std::string& packagePath, const std::string& executable,
                                   const std::string& scriptPath);
