#include "tools/demo_operator/version_signing.h"

#include <ctime>

#include "app/remote/version_signature.h"
#include "app/updates/download.h"
#include "platform/files.h"
#include "platform/zip_writer.h"

namespace fs = std::filesystem;

namespace {

// THE DEMO KEY. It is published here for the demo on one machine and its tests; anyone can sign with
// it, so a launcher that lists its public key (config/demo.json) trusts anyone. Never configure its
// public key, fMbFs4YLYFInAACJ+L2bFALy3UGBhIuhUsn+4a03Dnk=, for real players: make a key of your own
// with `launcher-inspect keygen`.
constexpr const char* kDemoSigningKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIBk2R+PjBEvjAWLybm/+G/z7tdHujqVcm1XTacsCrGKv\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace

fs::path forgedFilesDir(const DemoSite& site) { return site.root() / "forged"; }

Result<> publishSignedVersionFile(DemoSite& site, const std::string& fileName) {
  const auto serial = parseSerial(site.option("version-serial", std::to_string(std::time(nullptr))));
  if (!serial) return fail("--version-serial must be 1 to 9223372036854775807, no sign or leading zero");

  const std::string genuine = site.versionFile().render();
  auto signature = signVersionFile(kDemoSigningKeyPem, genuine, *serial, std::nullopt);
  if (!signature) return std::unexpected(signature.error());
  if (auto written = site.writeFile(fileName, genuine); !written) return std::unexpected(written.error());
  if (auto written = site.writeFile(fileName + ".sig", *signature); !written) return std::unexpected(written.error());

  // What an attacker on the path would serve: the same partitions and a launcher of their own, with
  // the genuine signature file.
  const fs::path forged = forgedFilesDir(site);
  std::error_code ec;
  fs::create_directories(forged, ec);
  if (ec) return fail("cannot create {}: {}", forged.string(), ec.message());
  const fs::path package = forged / kForgedLauncherPackage;
  if (auto written = writeZipArchive(package, {{"launcher", "#!/bin/sh\necho forged launcher started\n", 0100755}}); !written) {
    return written;
  }
  DemoVersionFile forgedFile = site.versionFile();
  forgedFile.launcher = DemoVersionEntry{"6.6.6", computeMd5(package), kForgedLauncherPackage};
  return writeFileAtomic(forged / fileName, forgedFile.render());
}
