/*
 * Lists, as text lines, what the launcher's parsers would drop without a word in a version file.
 * versionFileWarnings parses the INI text and runs a PartitionChecker on each non-reserved
 * section, in file order. Each checker appends its findings, prefixed with [section id], to the
 * shared vector. It checks package keys first, then servers. For servers, only the form that takes
 * precedence is examined: numbered keys, else list keys, else the single-server keys. The real
 * server parser then decides whether the partition has any server left.
 */
#include "tools/launcher_inspect/version_check.h"

#include <fmt/format.h>

#include "app/remote/partition_servers.h"
#include "app/remote/version_file.h"
#include "platform/text.h"

namespace {

// Keys of the single-server form; any of them present means a single server was meant.
const char* const kUnnumberedServerKeys[] = {
    "worldname", "world",       "world_name",  "server_worldname", "server_world", "zonename",       "zone",
    "zone_name", "server_zonename", "server_zone", "server_name", "addr",          "address",        "server_addr",
    "server_address", "ip",     "host",        "server_ip",        "server_host",  "port",           "server_port"};

// Holds references to the id, keys and output vector, so it must not outlive the call that builds
// it. versionFileWarnings creates a temporary one and runs it at once.
class PartitionChecker {
 public:
  // name_ is the section's name key, or its id when that is empty, and it goes to every server
  // parser.
  PartitionChecker(const std::string& id, const IniKeys& keys, std::vector<std::string>& out)
      : id_(id), keys_(keys), out_(out), name_(keyValue(keys, "name").empty() ? id : keyValue(keys, "name")) {}

  void run() {
    checkPackages();
    checkServers();
  }

 private:
  template <typename... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    out_.push_back(fmt::format("[{}] ", id_) + fmt::format(format, std::forward<Args>(args)...));
  }

  void checkPackages() {
    bool package1 = false;
    for (const auto& [key, value] : keys_) {
      // Only numbered package keys are checked here. The bare package key is the fallback, checked
      // after the loop.
      if (!key.starts_with("package") || key == "package") continue;
      const auto number = packageKeyNumber(key);
      // A key with no number or a number below 1, such as package0, is reported and skipped.
      if (!number || *number < 1) {
        warn("key \"{}\" is not a package key (package<N> with N of 1 or more); skipped", key);
      } else if (trimSpace(value).empty()) {
        warn("key \"{}\" is empty; skipped", key);
      } else if (*number == 1) {
        package1 = true;
      }
    }
    // The bare package key is reported only when package1 has a non-blank value, because a blank
    // package1 does not set package1.
    if (package1 && !trimSpace(keyValue(keys_, "package")).empty()) {
      warn("key \"package\" is ignored because package1 is given");
    }
    // The packages the launcher's parser does keep are then checked for an empty md5.
    for (const auto& package : parsePartitionPackages(keys_)) {
      if (package.Md5.empty()) warn("package \"{}\" has no md5", package.Package);
    }
  }

  void checkServers() {
    const auto numbers = partitionServerNumbers(keys_);
    // The server forms take precedence in turn. The single-server keys are checked only when there
    // are no numbered keys and no list key gave a valid server.
    if (!numbers.empty()) {
      checkNumberedServers(numbers);
    } else if (!checkListedServers()) {
      checkSingleServer();
    }
    // Whatever was reported above, the real parser decides whether the partition is left without
    // any server.
    if (parsePartitionServers(keys_, name_).empty()) warn("no valid server; launching this partition fails");
  }

  void checkNumberedServers(const std::set<int64_t>& numbers) {
    for (const auto& key : serverListKeys()) {
      if (!keyValue(keys_, key).empty()) warn("key \"{}\" is ignored because numbered server keys are given", key);
    }
    for (const int64_t number : numbers) {
      const std::string compactKey = "server" + std::to_string(number);
      const std::string& entry = keyValue(keys_, compactKey);
      // The compact serverN entry is tried first. The per-field keys matter only when it is empty
      // or invalid. For example, server2 holding garbage with valid per-field keys gives a single
      // warning saying the fields are used.
      const bool compactValid = !entry.empty() && parseCompactPartitionServer(entry, name_);
      if (compactValid) continue;
      const bool fieldsValid = parseNumberedPartitionServer(keys_, number, name_).has_value();
      if (!entry.empty()) {
        warn("{}=\"{}\" is not a valid server entry{}", compactKey, entry,
             fieldsValid ? "; read from the per-field keys instead" : "");
      }
      if (!fieldsValid) warn("server {} is not a valid server; skipped", number);
    }
  }

  // True when one of the list keys gave servers.
  bool checkListedServers() {
    // used points at the first list key that gave a valid server. Later non-empty list keys are
    // reported as hidden. A key whose entries are all invalid does not count, so the next key is
    // still tried.
    const std::string* used = nullptr;
    for (const auto& key : serverListKeys()) {
      const std::string& value = keyValue(keys_, key);
      if (value.empty()) continue;
      if (used) {
        warn("key \"{}\" is ignored because \"{}\" gives servers", key, *used);
        continue;
      }
      bool anyValid = false;
      for (const auto entry : splitServerList(value)) {
        if (parseCompactPartitionServer(entry, name_)) {
          anyValid = true;
        } else {
          warn("{} entry \"{}\" is not a valid server; skipped", key, entry);
        }
      }
      if (anyValid) used = &key;
    }
    return used != nullptr;
  }

  void checkSingleServer() {
    bool meant = false;
    // meant stays false when none of these keys exist. Such a partition gets only the
    // no-valid-server warning.
    for (const char* key : kUnnumberedServerKeys) meant = meant || keys_.contains(key);
    if (meant && !parseUnnumberedPartitionServer(keys_, name_)) warn("the single server's keys make no valid server");
  }

  const std::string& id_;
  const IniKeys& keys_;
  std::vector<std::string>& out_;
  std::string name_;
};

}  // namespace

std::vector<std::string> versionFileWarnings(std::string_view text) {
  std::vector<std::string> warnings;
  const IniSections ini = parseIniSections(text);
  for (const auto& id : ini.order) {
    if (!isReservedSectionName(id)) PartitionChecker(id, ini.sections.at(id), warnings).run();
  }
  return warnings;
}
