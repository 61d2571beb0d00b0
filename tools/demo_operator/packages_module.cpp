// The demo's archives: update packages for every partition (some with Chinese names stored in GBK
// without the UTF-8 flag, as Chinese Windows tools write them) and the full game client, whose game
// executable is the stand-in game client. Each is registered with its MD5 in the version file.
#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "app/updates/download.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/zip_writer.h"
#include "tools/demo_operator/modules.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kExecutableMode = 0100755;
constexpr unsigned kFileMode = 0100644;

// The same bytes at every start, so the MD5s (and so the installed records) stay valid across runs.
std::string filler(uint32_t seed, size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = seed | 1;
  for (char& b : bytes) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    b = static_cast<char>(state);
  }
  return bytes;
}

ZipEntryToWrite file(std::string name, std::string content) { return {std::move(name), std::move(content), kFileMode}; }

// A name as a Chinese Windows archiver stores it: GBK bytes, no UTF-8 flag.
Result<ZipEntryToWrite> gbkFile(const std::string& utf8Name, std::string content) {
  auto gbk = encodeGbk(utf8Name);
  if (!gbk) return std::unexpected(gbk.error());
  return ZipEntryToWrite{*gbk, std::move(content), std::nullopt};
}

// Writes the archive under the mirrors' files and returns its MD5.
Result<std::string> publishArchive(DemoSite& site, const std::string& name, const std::vector<ZipEntryToWrite>& entries) {
  const fs::path path = site.filesDir() / name;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("create {}: {}", path.parent_path().string(), ec.message());
  if (auto written = writeZipArchive(path, entries); !written) return std::unexpected(written.error());
  return computeMd5(path);
}

struct PartitionPackageSpec {
  std::string partition;
  std::string package;
  std::vector<std::pair<std::string, size_t>> files;  // UTF-8 name and size; names with Chinese go in GBK
};

const PartitionPackageSpec kPartitionPackages[] = {
    {"s1", "s1_base.zip", {{"data/s1/地图/新天地.map", 3 << 20}, {"data/s1/readme.txt", 0}, {"config\\s1\\zone.ini", 0}}},
    {"s1", "patch/s1_patch15.zip", {{"data/s1/地图/新天地.map", 1 << 20}, {"data/s1/补丁说明.txt", 0}}},
    {"s2", "s2_base.zip", {{"data/s2/风云.dat", 2 << 20}, {"data/s2/readme.txt", 0}}},
    {"s3", "s3_base.zip", {{"data/s3/群雄.dat", 1 << 20}}},
    {"s4", "s4_classic.zip", {{"data/s4/怀旧.dat", 512 << 10}}},
};

Result<> publishPartitionPackages(DemoSite& site) {
  uint32_t seed = 1;
  for (const auto& spec : kPartitionPackages) {
    std::vector<ZipEntryToWrite> entries;
    for (const auto& [name, size] : spec.files) {
      std::string content = size > 0 ? filler(++seed, size) : spec.package + ": " + name + "\r\n";
      const bool ascii = std::ranges::all_of(name, [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
      if (ascii) {
        entries.push_back(file(name, std::move(content)));
        continue;
      }
      auto entry = gbkFile(name, std::move(content));
      if (!entry) return std::unexpected(entry.error());
      entries.push_back(std::move(*entry));
    }
    auto md5 = publishArchive(site, spec.package, entries);
    if (!md5) return std::unexpected(md5.error());
    site.versionFile().partition(spec.partition).addPackage(spec.package, *md5);
  }
  return {};
}

Result<> publishClient(DemoSite& site) {
  const std::string standIn = site.option("stand-in-game", (fs::path(exeDir()) / "stand-in-game").string());
  auto game = readWholeFile(standIn);
  if (!game) {
    return fail("the stand-in game client is needed for the client archive: {} (build the stand-in-game target, or pass --stand-in-game PATH)",
                game.error().error.message);
  }
  std::vector<ZipEntryToWrite> entries;
  for (int i = 1; i <= 5; ++i) entries.push_back(file("package/objects" + std::to_string(i) + ".pkg", filler(100u + i, 256 << 10)));
  entries.push_back({"lztqol.exe", std::move(*game), kExecutableMode});
  auto md5 = publishArchive(site, "client_full.zip", entries);
  if (!md5) return std::unexpected(md5.error());
  site.versionFile().client = DemoVersionEntry{"1.0.0", *md5, "client_full.zip"};
  return {};
}

Result<> setUpPackages(DemoSite& site) {
  if (auto published = publishPartitionPackages(site); !published) return published;
  return publishClient(site);
}

}  // namespace

const DemoModule packagesModule = {"packages", setUpPackages};
