#include "tools/demo_operator/version_file_model.h"

#include <algorithm>

DemoPartition& DemoPartition::set(std::string key, std::string value) {
  keys.emplace_back(std::move(key), std::move(value));
  return *this;
}

DemoPartition& DemoPartition::addPackage(std::string file, std::string md5) {
  packages.emplace_back(std::move(file), std::move(md5));
  return *this;
}

DemoPartition& DemoVersionFile::partition(const std::string& id) {
  const auto it = std::ranges::find(partitions_, id, &DemoPartition::id);
  if (it != partitions_.end()) return *it;
  return partitions_.emplace_back(DemoPartition{id, {}, {}});
}

std::string DemoVersionFile::render() const {
  std::string text = "\xEF\xBB\xBF";
  const auto line = [&text](const std::string& content) { text += content + "\r\n"; };
  const auto entry = [&line](const char* section, const std::optional<DemoVersionEntry>& e) {
    if (!e) return;
    line(std::string("[") + section + "]");
    line("ver=" + e->ver);
    line("md5=" + e->md5);
    line("package=" + e->package);
    line("");
  };
  entry("launcher", launcher);
  entry("client", client);
  line("; the partitions, in the order the launcher lists them");
  for (const auto& partition : partitions_) {
    line("[" + partition.id + "]");
    for (const auto& [key, value] : partition.keys) line(key + "=" + value);
    for (size_t i = 0; i < partition.packages.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      line("package" + n + "=" + partition.packages[i].first);
      line("md5" + n + "=" + partition.packages[i].second);
    }
    line("");
  }
  return text;
}
