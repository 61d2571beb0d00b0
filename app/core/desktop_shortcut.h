#pragma once
#include <string>
#include <string_view>

// The user's desktop folder: the one the system reports when it exists, else the "Desktop" folder
// of the home folder when that exists, else "".
std::string resolveDesktopDir();

// The shortcut's name for an executable's file name: everything before the last "." (the whole name
// when it has none).
std::string shortcutBaseName(std::string_view executableFileName);
