#pragma once
#include <string>

#include "platform/error.h"

// Replacing the running launcher: its files cannot be replaced while it runs, so a small script
// started before it quits waits for its end, installs the package and starts the new launcher.
// Windows writes "_launcher_update.ps1" and has PowerShell unpack the package; here the launcher
// unpacks and checks the package itself into a staging folder before it quits, and a /bin/sh
// script moves the staged files into place.

// The folder beside the launcher where the package is unpacked before the launcher quits; ""
// where the updater script unpacks the package itself.
std::string launcherStagingFolder(const std::string& launcherDir);

// Writes the updater script into `launcherDir` and starts it apart from this process, so that it
// survives the launcher's exit. It waits while this process exists, installs the package
// `packagePath`, deletes it (and the staging folder), starts `executable` when the install
// succeeded, and deletes itself.
Result<> startLauncherUpdater(const std::string& executable, const std::string& packagePath,
                              const std::string& launcherDir);
