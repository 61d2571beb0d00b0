#pragma once
#include <string>
#include <string_view>

// The PowerShell scripts the Windows launcher writes and runs hidden. Pure text builders, so that
// every host checks the exact bytes.

// `text` inside a single-quoted PowerShell string: every ' doubled, so no path can end the string.
std::string powerShellQuoted(std::string_view text);

// The bytes of a script file: the UTF-8 byte order mark, then the text.
std::string powerShellScriptFile(std::string_view scriptText);

// "_create_shortcut.ps1": creates the shortcut `shortcutPath` to `executable`, started in
// `workingFolder`, with the executable's first icon. Six lines, no line feed after the last.
std::string shortcutScriptText(const std::string& shortcutPath, const std::string& executable,
                               const std::string& workingFolder);

// "_launcher_update.ps1": waits until process `pid` has ended, unpacks `packagePath` over
// `launcherDir`, deletes the package, starts `executable` if the unpacking succeeded, and deletes
// itself (`scriptPath`). Thirteen lines, no line feed after the last.
std::string updaterScriptText(long pid, const std::string& packagePath, const std::string& launcherDir,
                              const std::string& executable, const std::string& scriptPath);
