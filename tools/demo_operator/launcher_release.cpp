// A newer launcher for the demo: with --launcher-version VER the launcher binary (--launcher-binary
// PATH, default the launcher-demo beside this program) is packed as launcher_VER.zip, under the
// binary's own file name and executable, and announced with its MD5 in the [launcher] section. A
// demo launcher of that file name whose record differs then replaces itself at its next start.
#include <algorithm>
#include <filesystem>

#include "app/updates/download.h"
#include "platform/files.h"
#include "platform/zip_writer.h"
#include "tools/demo_operator/modules.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kExecutableMode = 0100755;

// The version becomes part of a file name: letters, digits, ".", "-" and "_" only.
bool isPlainVersion(const std::string& version) {
  return !version.empty() && version != "." && version != ".." && std::ranges::all_of(version, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
  });
}

Result<> setUpLauncherRelease(DemoSite& site) {
  const std::string version = site.option("launcher-version", "");
  const std::string binary = site.option("launcher-binary", "");
  if (version.empty()) {
    if (!binary.empty()) return fail("--launcher-binary needs --launcher-version");
    return {};
  }
  if (!isPlainVersion(version)) return fail("--launcher-version: \"{}\" may hold only letters, digits, \".\", \"-\" and \"_\"", version);
  const fs::path launcher = binary.empty() ? fs::path(exeDir()) / "launcher-demo" : fs::path(binary);
  auto bytes = readWholeFile(launcher);
  if (!bytes) return fail("the launcher binary to publish: {} (build launcher-demo, or pass --launcher-binary PATH)", bytes.error().error.message);

  const std::string package = "launcher_" + version + ".zip";
  const fs::path archive = site.filesDir() / package;
  if (auto written = writeZipArchive(archive, {{launcher.filename().string(), std::move(*bytes), kExecutableMode}}); !written) {
    return written;
  }
  site.versionFile().launcher = DemoVersionEntry{version, computeMd5(archive), package};
  return {};
}

}  // namespace

const DemoModule launcherReleaseModule = {"launcher-release", setUpLauncherRelease};
