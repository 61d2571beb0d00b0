/*
 * Reads the remote version file. parseIniSections turns the text into named sections of
 * lower-cased keys and trimmed values, and the readers pick from the result. The launcher and
 * client sections are found case-insensitively through findSection. Every other section becomes a
 * PartitionInfo, whose packages come from parsePartitionPackages and whose servers come from
 * parsePartitionServers. Each reader reparses the whole text, so they can be called separately in
 * any order. parseDecimal and keyValue also serve the server parser.
 */
#include "app/remote/version_file.h"

#include <limits>

#include "app/remote/partition_servers.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Of sections whose names differ only in case, the first in file order is read.
const IniKeys* findSection(const IniSections& ini, std::string_view lowerName) {
  for (const auto& name : ini.order) {
    // The .at cannot throw, since every name in order was also inserted into sections. lowerName
    // must already be lower-case.
    if (toLowerUnicode(name) == lowerName) return &ini.sections.at(name);
  }
  return nullptr;
}

template <typename Info>
Info readVersionEntry(const IniKeys& keys) {
  // The argument order must follow Info's member order (version, md5, package, sha256). Missing
  // keys give empty strings.
  return Info{keyValue(keys, "ver"), keyValue(keys, "md5"), keyValue(keys, "package"), keyValue(keys, "sha256")};
}

}  // namespace

const std::string& keyValue(const IniKeys& keys, const std::string& key) {
  // Returning a static empty string lets every caller hold a const reference without a temporary.
  // A found value stays valid only as long as the map.
  static const std::string missing;
  const auto it = keys.find(key);
  return it == keys.end() ? missing : it->second;
}

// "-9223372036854775808" is accepted. "9223372036854775808" reaches kMin and is refused below. A
// lone sign, spaces and any other character are refused.
std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the most negative value fits too.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // The next step, value * 10 - digit, stays at or above kMin exactly when value is not below
    // (kMin + digit) / 10, because that division rounds toward zero.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

IniSections parseIniSections(std::string_view text) {
  IniSections ini;
  IniKeys* current = nullptr;
  bool currentNamed = false;
  size_t start = 0;
  // The <= reads a last line that has no newline. A text ending in a newline yields one extra
  // empty line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimSpace(text.substr(start, end - start));
    start = end + 1;

    // Removed once per line, after trimming; what follows is not trimmed again.
    if (line.size() >= 3 && line.starts_with(kByteOrderMark)) line.erase(0, 3);
    // Comments are recognised only at the start of a line.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    // Section names keep their case here. A repeated header reopens the same section, and a later
    // value of a key overwrites the earlier one.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string name = trimSpace(std::string_view(line).substr(1, line.size() - 2));
      auto [it, inserted] = ini.sections.try_emplace(name);
      if (inserted) ini.order.push_back(name);
      current = &it->second;
      // Keys under an empty header, or before any header, are dropped.
      currentNamed = !name.empty();
      continue;
    }

    if (!current || !currentNamed) continue;
    const size_t equals = line.find('=');
    // The first '=' splits the line, so values may contain '='. A line with no key before '=' is
    // skipped.
    if (equals == std::string::npos || equals == 0) continue;
    const std::string_view view(line);
    (*current)[toLowerUnicode(trimSpace(view.substr(0, equals)))] = trimSpace(view.substr(equals + 1));
  }
  return ini;
}

std::optional<LauncherUpdateInfo> parseLauncherSection(std::string_view text) {
  const IniSections ini = parseIniSections(text);
  const IniKeys* keys = findSection(ini, "launcher");
  // The launcher section counts only with a "ver" key, even an empty one; the client section needs
  // no key.
  if (!keys || !keys->contains("ver")) return std::nullopt;
  return readVersionEntry<LauncherUpdateInfo>(*keys);
}

std::optional<ClientDownloadInfo> parseClientSection(std::string_view text) {
  const IniSections ini = parseIniSections(text);
  const IniKeys* keys = findSection(ini, "client");
  if (!keys) return std::nullopt;
  return readVersionEntry<ClientDownloadInfo>(*keys);
}

bool isReservedSectionName(std::string_view name) {
  const std::string lower = toLowerUnicode(name);
  return lower == "launcher" || lower == "client";
}

std::vector<PartitionInfo> parsePartitions(std::string_view text) {
  const IniSections ini = parseIniSections(text);
  std::vector<PartitionInfo> partitions;
  // Every non-reserved section becomes a partition, in header order, even one with no servers.
  for (const auto& id : ini.order) {
    if (isReservedSectionName(id)) continue;
    const IniKeys& keys = ini.sections.at(id);
    PartitionInfo partition;
    partition.Id = id;
    // A missing or empty name falls back to the section id.
    partition.Name = keyValue(keys, "name").empty() ? id : keyValue(keys, "name");
    partition.Packages = parsePartitionPackages(keys);
    // Package and Md5 copy the first package for readers that expect a single one.
    if (!partition.Packages.empty()) {
      partition.Package = partition.Packages.front().Package;
      partition.Md5 = partition.Packages.front().Md5;
    } else {
      partition.Package = keyValue(keys, "package");
      partition.Md5 = keyValue(keys, "md5");
    }
    partition.Servers = parsePartitionServers(keys, partition.Name);
    partition.Exe = keyValue(keys, "exe");
    partition.Args = keyValue(keys, "args");
    partition.Ver = keyValue(keys, "ver");
    partitions.push_back(std::move(partition));
  }
  return partitions;
}

std::optional<int64_t> packageKeyNumber(std::string_view key) {
  constexpr std::string_view kPrefix = "package";
  // A bare "package" is excluded by the length check. "package2" gives 2, "package-1" gives -1,
  // and "packages" gives nothing.
  if (key.size() <= kPrefix.size() || !key.starts_with(kPrefix)) return std::nullopt;
  return parseDecimal(key.substr(kPrefix.size()));
}

std::vector<PartitionPackage> parsePartitionPackages(const IniKeys& keys) {
  // Package number -> file name. Of two keys with the same number (package2, package02) the one
  // written in plain decimal wins, else the first in key order.
  std::map<int64_t, std::string> numbered;
  for (const auto& [key, value] : keys) {
    const auto number = packageKeyNumber(key);
    if (!number || *number < 1) continue;
    std::string file = trimSpace(value);
    if (file.empty()) continue;
    // The map visits keys in sorted order, so "package02" is stored before "package2" is seen, and
    // the plain key then overwrites it.
    const bool plain = key == "package" + std::to_string(*number);
    auto [it, inserted] = numbered.try_emplace(*number, file);
    if (!inserted && plain) it->second = std::move(file);
  }

  std::vector<PartitionPackage> packages;
  // Checksum keys pair with package keys by number: md5<N> and sha256<N> with package<N>.
  const auto checksumFor = [&](const char* kind, int64_t number) {
    return trimSpace(keyValue(keys, kind + std::to_string(number)));
  };
  const auto numberedPackage = [&](int64_t number, const std::string& file) {
    return PartitionPackage{file, checksumFor("md5", number), checksumFor("sha256", number)};
  };
  // package1 comes first and displaces the unnumbered "package". With package=a and package2=b the
  // list is [a, b]; adding package1=c gives [c, b].
  if (numbered.contains(1)) {
    packages.push_back(numberedPackage(1, numbered.at(1)));
  } else if (std::string file = trimSpace(keyValue(keys, "package")); !file.empty()) {
    packages.push_back({std::move(file), trimSpace(keyValue(keys, "md5")), trimSpace(keyValue(keys, "sha256"))});
  }
  // The remaining numbers follow in ascending order.
  for (const auto& [number, file] : numbered) {
    if (number != 1) packages.push_back(numberedPackage(number, file));
  }
  return packages;
}
