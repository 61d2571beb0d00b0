#pragma once
#include <string>

// The desktop entry format, used by the Linux desktop shortcut.

// A string value with the format's escapes (\\, \n, \t, \r, and \s for a leading blank).
std::string desktopEntryString(const std::string& value);
// One argument of an Exec line: always double-quoted, with ", `, $ and \ escaped and % doubled, then
// escaped as a string value, so that any path survives both levels of unquoting.
std::string desktopEntryExecArgument(const std::string& argument);
// The whole entry: an application named `name` that runs `executable` in `workingFolder`, with the
// icon file `iconPath` ("" leaves the icon out).
std::string desktopEntryText(const std::string& name, const std::string& executable, const std::string& workingFolder,
                             const std::string& iconPath);
