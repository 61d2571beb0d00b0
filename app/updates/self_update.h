#pragma once
#include <optional>
#include <string>

#include "app/types.h"
#include "app/updates/local_state.h"

// Whether the launcher must be replaced by the one the [launcher] section announces. When both
// checksums are known they alone decide (letter case aside); otherwise any byte of difference
// between the versions does, so an older announced version is installed too.
bool launcherNeedsUpdate(const LauncherUpdateInfo& announced, const LocalLauncherState& recorded);

// Starts the updater that replaces the launcher from the verified package once this process has
// ended and then starts `executable` again. Failures are not reported: the launcher quits anyway.
void launchUpdaterScript(const std::optional<std::string>& executable, const std::string& packagePath,
                         const std::string& launcherDir);
