/*
 * Keeps the page's stored texts in a JSON file and a random hex key in a file beside it, both in a
 * folder only the owner may enter. PageStorageFile::load reads the file and remembers the result
 * as a baseline. save compares the new storage with that baseline and applies only the differences
 * to a fresh read of the file. It then writes the file atomically and moves the baseline forward,
 * so load should come first. Without it the baseline is {}, and save writes every key and erases
 * none. loadOrCreatePageKey returns a valid stored key, or writes a new one beside the key file
 * and links it into place, so launchers starting together settle on one key.
 */
#include "platform/shell/page_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/shell/secret.h"

namespace fs = std::filesystem;

namespace {

// Two 32-digit newSecret results joined together in loadOrCreatePageKey.
constexpr size_t kPageKeyHexLength = 64;

bool isPageKey(const std::string& text) {
  // Lower-case digits only, exact length: a key file with a trailing newline (65 bytes) or
  // upper-case digits fails this test and is replaced as damaged.
  return text.size() == kPageKeyHexLength && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Result<> createPrivateFolder(const fs::path& folder) {
  std::error_code ec;
  // The mode is set only when the leaf folder was created just now; an existing folder keeps its
  // permissions, and intermediate parents get the default mode.
  if (fs::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
  if (ec) return fail("create {}: {}", folder.string(), ec.message());
  return {};
}

// True for {} as well; arrays, numbers and objects holding any non-string value are refused.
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
  // Parsing with exceptions off yields a discarded value on malformed text, which isObjectOfTexts
  // rejects, so a corrupt file reads as {}.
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
    // A key whose value matches the baseline is left as the file has it now, so another launcher's
    // newer value for it survives.
    if (before != baseline_.end() && *before == value) continue;
    merged[key] = value;
    changed = true;
  }
  // Keys dropped since the baseline are erased; keys that were in neither the baseline nor the
  // storage, such as those another launcher added, stay in the file.
  for (const auto& [key, value] : baseline_.items()) {
    if (storage.contains(key)) continue;
    merged.erase(key);
    changed = true;
  }
  // Nothing differs: no folder is created and the file is not touched.
  if (!changed) return {};

  if (auto folder = createPrivateFolder(path_.parent_path()); !folder) return folder;
  // Compact output; the replace handler turns invalid UTF-8 in a value into U+FFFD instead of
  // throwing.
  auto written = writeFileAtomic(path_, merged.dump(-1, ' ', false, Json::error_handler_t::replace), 0600);
  if (!written) return written;
  // The baseline becomes the page's storage, not the merged file. If another launcher added key X,
  // X is in the file but not in the baseline, so a later save that lacks X still leaves it alone.
  baseline_ = storage;
  return {};
}

fs::path pageStoragePath() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  fs::path base;
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
  if (dataHome && fs::path(dataHome).is_absolute()) {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the path is relative to the working directory.
    base = fs::path(home ? home : ".") / ".local" / "share";
  }
  return base / "cangling-launcher" / "page_storage.json";
}

Result<std::string> loadOrCreatePageKey(const fs::path& path) {
  // A stored key is used only if it is exactly 64 lower-case hex digits.
  if (auto stored = readWholeFile(path); stored && isPageKey(*stored)) return *stored;
  if (auto folder = createPrivateFolder(path.parent_path()); !folder) return std::unexpected(folder.error());
  // Written beside, then linked into place only if no key is there yet: a launcher starting at the
  // same moment either wins the link or reads the winner's key.
  const auto high = newSecret(), low = newSecret(), tempName = newSecret();
  // The temporary name is random, so two launchers never write the same temporary file.
  if (!high || !low || !tempName) return fail("page key: the random generator failed");
  const std::string key = *high + *low;
  const fs::path temp = path.parent_path() / (".page_key-" + *tempName + ".tmp");
  if (auto written = writeFileAtomic(temp, key, 0600); !written) return std::unexpected(written.error());
  // link fails with EEXIST when a key file already exists, whereas rename would silently replace
  // it; this is what lets only one launcher win.
  const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
  const bool taken = !linked && errno == EEXIST;
  const Error linkError = systemError("link", path);
  if (linked) {
    ::unlink(temp.c_str());
    return key;
  }
  // Lost the race, or link failed for another reason: a valid key already in place is taken and
  // the temporary file dropped.
  if (auto stored = readWholeFile(path); stored && isPageKey(*stored)) {
    ::unlink(temp.c_str());
    return *stored;
  }
  // A damaged key file opens nothing that was sealed with it; kept, it would leave the page without
  // a lasting key at every start. A new key takes its place.
  if (taken && ::rename(temp.c_str(), path.c_str()) == 0) return key;
  ::unlink(temp.c_str());
  // Reached when link failed for a reason other than an existing file, or when the rename failed;
  // the temporary file is removed first.
  return std::unexpected(linkError);
}

// Under the same application folder as page_storage.json.
fs::path pageKeyPath() { return pageStoragePath().parent_path() / "page_key"; }
