#include "app/updates/local_state.h"

#include "app/app.h"
#include "app/updates/download.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLauncherStateFile = "launcher_version.txt";
constexpr const char* kPartitionStatesFile = "partitions_local.json";

// The trimmed lines of a launcher record, LF-separated (CR LF ends are trimmed away).
std::vector<std::string> trimmedLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    lines.push_back(trimSpace(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Texts of the partition records are JSON strings, which hold only UTF-8; a name from a version file
// saved in another encoding (GBK) is written as U+0000 followed by the hex digits of its bytes, and
// read back to those bytes. U+0000 cannot start a name any other way: a name beginning with it is
// escaped too, so every text reads back unchanged, and UTF-8 names keep their plain form.
constexpr char kEscapeMark = '\0';

std::string escapedRecordText(std::string_view text) {
  if (isValidUtf8(text) && !text.starts_with(kEscapeMark)) return std::string(text);
  return kEscapeMark + lowerHex(text);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes an escaped text stands for; a text that is no escape is itself.
std::string unescapedRecordText(const std::string& text) {
  if (!text.starts_with(kEscapeMark) || text.size() % 2 == 0) return text;
  std::string out;
  for (size_t i = 1; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return text;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string quotedRecordText(std::string_view text) { return quoteJsonString(escapedRecordText(text)); }

bool hasKey(std::string_view line, std::string_view key) {
  return line.size() >= key.size() && equalsIgnoreCaseAscii(line.substr(0, key.size()), key);
}

// Members of a JSON object, each written as `"name": value` at `indent`; "{}" when there are none.
std::string objectText(const std::vector<std::pair<std::string, std::string>>& members, const std::string& indent) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += indent + "  " + quotedRecordText(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + indent + "}";
}

std::string stateText(const localPartitionState& state) {
  const std::string indent = "  ";
  std::vector<std::pair<std::string, std::string>> members;
  if (!state.Md5.empty()) members.emplace_back("md5", quotedRecordText(state.Md5));
  if (!state.Ver.empty()) members.emplace_back("ver", quotedRecordText(state.Ver));
  if (!state.Packages.empty()) {
    std::vector<std::pair<std::string, std::string>> packages;
    for (const auto& [name, md5] : state.Packages) packages.emplace_back(name, quotedRecordText(md5));
    members.emplace_back("packages", objectText(packages, indent + "  "));
  }
  return objectText(members, indent);
}

void requireKind(const Json& j, bool matches) {
  if (!matches) throw Json::type_error::create(302, "unexpected kind in partitions_local.json", &j);
}

// Absent or null leaves the text as it is; any other kind but a string throws.
void readText(const Json& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  requireKind(*it, it->is_string());
  field = unescapedRecordText(it->get<std::string>());
}

localPartitionState decodeState(const Json& j) {
  localPartitionState state;
  if (j.is_null()) return state;
  requireKind(j, j.is_object());
  readText(j, "md5", state.Md5);
  readText(j, "ver", state.Ver);
  const auto packages = j.find("packages");
  if (packages != j.end() && !packages->is_null()) {
    requireKind(*packages, packages->is_object());
    for (const auto& [name, md5] : packages->items()) {
      requireKind(md5, md5.is_string());
      state.Packages[unescapedRecordText(name)] = unescapedRecordText(md5.get<std::string>());
    }
  }
  return state;
}

}  // namespace

std::string launcherStateText(const std::string& version, const std::string& md5) {
  return "ver=" + version + "\nmd5=" + md5 + "\n";
}

LocalLauncherState parseLauncherState(std::string_view text) {
  LocalLauncherState state;
  for (const std::string& line : trimmedLines(text)) {
    if (hasKey(line, "ver=")) state.version = line.substr(4);
    if (hasKey(line, "md5=")) state.md5 = line.substr(4);
  }
  return state;
}

std::string displayedLauncherVersion(std::string_view text) {
  for (const std::string& line : trimmedLines(text)) {
    if (hasKey(line, "ver=")) return trimSpace(std::string_view(line).substr(4));
  }
  return "";
}

LocalLauncherState readLocalLauncherState(const fs::path& directory) {
  const auto content = readWholeFile(directory / kLauncherStateFile);
  if (!content) return {};
  return parseLauncherState(*content);
}

void writeLocalLauncherState(const fs::path& directory, const std::string& version, const std::string& md5) {
  if (auto written = writeFileAtomic(directory / kLauncherStateFile, launcherStateText(version, md5)); !written) {
    logWarning("record", "launcher record not written: {}", written.error().message);
    return;
  }
  logInfo("record", "launcher record: version {}, package MD5 {}", version, md5);
}

std::string App::GetVersion() const {
  const auto content = readWholeFile(fs::path(launcherDirectory()) / kLauncherStateFile);
  if (!content) return "";
  return displayedLauncherVersion(*content);
}

LocalPartitionStates parseLocalPartitionStates(std::string_view text) {
  try {
    const Json document = Json::parse(text);
    LocalPartitionStates states;
    if (document.is_null()) return states;
    requireKind(document, document.is_object());
    for (const auto& [id, state] : document.items()) states[unescapedRecordText(id)] = decodeState(state);
    return states;
  } catch (const Json::exception&) {
    return {};  // a damaged record forgets every partition: all packages become due again
  }
}

LocalPartitionStates readLocalPartitionStates(const fs::path& directory) {
  const auto content = readWholeFile(directory / kPartitionStatesFile);
  if (!content) return {};
  return parseLocalPartitionStates(*content);
}

std::string localPartitionStatesText(const LocalPartitionStates& states) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [id, state] : states) members.emplace_back(id, stateText(state));
  return objectText(members, "");
}

Result<> writeLocalPartitionStates(const fs::path& directory, const LocalPartitionStates& states) {
  return writeFileAtomic(directory / kPartitionStatesFile, localPartitionStatesText(states));
}

Result<std::vector<PartitionPackage>> partitionPackagesNeedingUpdate(const localPartitionState& recorded,
                                                                     const PartitionInfo& partition) {
  std::vector<PartitionPackage> candidates = partition.Packages;
  if (candidates.empty() && !partition.Package.empty()) candidates.push_back({partition.Package, partition.Md5});

  std::vector<PartitionPackage> needed;
  for (size_t position = 0; position < candidates.size(); ++position) {
    const PartitionPackage& candidate = candidates[position];
    if (candidate.Package.empty()) continue;
    if (candidate.Md5.empty()) return fail("更新包 {} 未配置 md5", candidate.Package);
    std::string installed;
    if (const auto it = recorded.Packages.find(candidate.Package); it != recorded.Packages.end()) installed = it->second;
    // Records from before packages were tracked one by one hold only the partition's checksum.
    if (installed.empty() && position == 0) installed = recorded.Md5;
    if (!checksumsMatch(installed, candidate.Md5)) needed.push_back(candidate);
  }
  return needed;
}
