/*
 * DemoSite holds a root directory and a map of named options for a demo tool. It writes files
 * below its files directory, hands out option values while recording each name asked for, and owns
 * the HTTP servers it adds. unusedOptions lists the options that were never read, so it is
 * meaningful only after every option has been requested.
 */
#include "tools/demo_operator/demo_site.h"

#include "app/remote/version_file.h"
#include "platform/files.h"

namespace fs = std::filesystem;

DemoSite::DemoSite(fs::path root, std::map<std::string, std::string> options)
    : root_(std::move(root)), options_(std::move(options)) {}

// `relative` may contain subdirectories; the missing parents are created first, and an error names
// the directory that failed.
Result<fs::path> DemoSite::writeFile(const std::string& relative, std::string_view bytes) const {
  const fs::path path = filesDir() / relative;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("create {}: {}", path.parent_path().string(), ec.message());
  if (auto written = writeFileAtomic(path, bytes); !written) return std::unexpected(written.error());
  return path;
}

std::string DemoSite::option(const std::string& name, const std::string& fallback) {
  asked_[name] = true;
  const auto it = options_.find(name);
  return it == options_.end() ? fallback : it->second;
}

Result<int> DemoSite::numberOption(const std::string& name, int fallback, int max) {
  const std::string text = option(name, std::to_string(fallback));
  const auto number = parseDecimal(text);
  // Values are accepted from 0 to max inclusive, and the fallback passes through the same check as
  // a given value.
  if (!number || *number < 0 || *number > max) return fail("--{}: \"{}\" is not a number from 0 to {}", name, text, max);
  return static_cast<int>(*number);
}

Result<int> DemoSite::portOption(const std::string& name, int fallback) {
  const std::string ports = option("ports", "fixed");
  // "free" turns the fallback into 0; reading "ports" also marks it as asked.
  if (ports != "fixed" && ports != "free") return fail("--ports: \"{}\" is neither fixed nor free", ports);
  return numberOption(name, ports == "free" ? 0 : fallback, 65535);
}

httplib::Server& DemoSite::addServer(const std::string& label, int port, const std::string& path) {
  // Each server sits behind a unique_ptr, so the returned reference stays valid when the vector
  // grows.
  servers_.push_back({label, port, path, std::make_unique<httplib::Server>()});
  return *servers_.back().server;
}

std::vector<std::string> DemoSite::unusedOptions() const {
  std::vector<std::string> unused;
  for (const auto& [name, value] : options_) {
    if (!asked_.contains(name)) unused.push_back(name);
  }
  return unused;
}
