#include "platform/shell/page_storage.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

bool isObjectOfTexts(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

Json PageStorageFile::read() const {
  const auto text = readWholeFile(path_);
  if (!text) return Json::object();
  Json stored = Json::parse(*text, nullptr, false);
  return isObjectOfTexts(stored) ? stored : Json::object();
}

Json PageStorageFile::load() {
  baseline_ = read();
  return baseline_;
}

Result<> PageStorageFile::save(const Json& storage) {
  if (!isObjectOfTexts(storage)) return fail("page storage: not an object of texts");
  Json merged = read();
  bool changed = false;
  for (const auto& [key, value] : storage.items()) {
    const auto before = baseline_.find(key);
    if (before != baseline_.end() && *before == value) continue;
    merged[key] = value;
    changed = true;
  }
  for (const auto& [key, value] : baseline_.items()) {
    if (storage.contains(key)) continue;
    merged.erase(key);
    changed = true;
  }
  if (!changed) return {};

  std::error_code ec;
  if (fs::create_directories(path_.parent_path(), ec)) ::chmod(path_.parent_path().c_str(), 0700);
  if (ec) return fail("create {}: {}", path_.parent_path().string(), ec.message());
  auto written = writeFileAtomic(path_, merged.dump(-1, ' ', false, Json::error_handler_t::replace), 0600);
  if (!written) return written;
  baseline_ = storage;
  return {};
}

fs::path pageStoragePath() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (dataHome && fs::path(dataHome).is_absolute()) {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : ".") / ".local" / "share";
  }
  return base / "cangling-launcher" / "page_storage.json";
}
