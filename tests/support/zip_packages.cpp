/*
 * Builds ZIP fixtures by writing an archive to a temporary folder and reading its bytes back, and
 * supplies repeatable filler bytes and hex digests for checksums.
 */
#include "tests/support/zip_packages.h"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

std::string zipBytes(const std::vector<ZipEntryToWrite>& entries) {
  TempDir dir;
  const auto path = dir.path() / "fixture.zip";
  if (auto written = writeZipArchive(path, entries); !written) throw std::runtime_error(written.error().message);
  auto bytes = readWholeFile(path);
  if (!bytes) throw std::runtime_error(bytes.error().error.message);
  return *bytes;
}

std::string zipOfFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ZipEntryToWrite> entries;
  for (const auto& [name, content] : files) entries.push_back({name, content});
  return zipBytes(entries);
}

namespace {

std::string digestHex(std::string_view bytes, const EVP_MD* algorithm) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr);
  std::string hex;
  // Two lowercase hex digits per digest byte, so MD5's 16 bytes give 32.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string incompressibleBytes(size_t size) {
  std::string bytes(size, '\0');
  // A xorshift generator with a fixed seed: every call of a given size returns the same bytes, and
  // they look random enough not to compress.
  uint32_t state = 2463534242u;
  for (char& b : bytes) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    b = static_cast<char>(state);
  }
  return bytes;
}

std::string md5Hex(std::string_view bytes) { return digestHex(bytes, EVP_md5()); }
