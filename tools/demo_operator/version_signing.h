#pragma once
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "tools/demo_operator/demo_site.h"

// Where a forging mirror finds what it serves instead of the genuine files: a version file that
// announces another launcher package, and that package.
std::filesystem::path forgedFilesDir(const DemoSite& site);
inline constexpr const char* kForgedLauncherPackage = "forged_launcher.zip";

// Writes the version file, its signature file (made with the demo key; serial --version-serial,
// default the current Unix time so that every run counts as newer) and the forged copy beside them.
Result<> publishSignedVersionFile(DemoSite& site, const std::string& fileName);
