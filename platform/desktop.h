#pragma once
#include <optional>
#include <string>
#include <string_view>

// The user's desktop: where it is, and how a shortcut to the launcher is put there. Windows asks
// PowerShell and makes a .lnk through WScript.Shell; here the XDG desktop folder gets a desktop entry.

// The user's home folder (USERPROFILE on Windows, HOME here); "" when unset or empty.
std::string homeFolder();

// What the system reports as the user's desktop folder (here the output of `xdg-user-dir DESKTOP`),
// untrimmed and unchecked; nothing when the command is missing or fails.
std::optional<std::string> reportedDesktopFolder();

// The extension a shortcut file carries (".lnk" on Windows, ".desktop" here).
std::string_view shortcutExtension();

// Creates the shortcut file `shortcutPath` that starts `executable` in `workingFolder`, replacing
// nothing the caller did not check for. Every failure is silent.
void createDesktopShortcut(const std::string& shortcutPath, const std::string& executable,
                           const std::string& workingFolder);
