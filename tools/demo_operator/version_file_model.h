#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The demo's remote version file as data: modules add sections, partitions and packages, and the
// text is rendered once all of them are set up.

struct DemoVersionEntry {
  std::string ver;
  std::string md5;
  std::string package;
};

struct DemoPartition {
  std::string id;
  std::vector<std::pair<std::string, std::string>> keys;  // written in this order, before the packages
  std::vector<std::pair<std::string, std::string>> packages;  // file name and MD5, as package<N>/md5<N>

  DemoPartition& set(std::string key, std::string value);
  DemoPartition& addPackage(std::string file, std::string md5);
};

class DemoVersionFile {
 public:
  std::optional<DemoVersionEntry> launcher;
  std::optional<DemoVersionEntry> client;

  // The partition with this id, added at the end when it is new.
  DemoPartition& partition(const std::string& id);
  const std::vector<DemoPartition>& partitions() const { return partitions_; }

  // The file as an operator on Windows would save it: UTF-8 with a byte-order mark, CR LF line ends.
  std::string render() const;

 private:
  std::vector<DemoPartition> partitions_;
};
