#pragma once
#include <filesystem>

#include "platform/error.h"
#include "platform/json.h"

// The page's local storage, carried from one start of the launcher to the next. The page's origin
// holds a secret that is new at every start, so the web view's own storage would start empty each
// time; the shell keeps the page's keys in this file instead. It may hold saved accounts, so it is
// readable by its owner only.
class PageStorageFile {
 public:
  explicit PageStorageFile(std::filesystem::path path) : path_(std::move(path)) {}

  // What the page stored last: an object of texts; {} when the file is missing or unreadable.
  Json load();
  // Records the page's whole storage. Only keys that changed since the last load or save are written,
  // over what the file holds now, so another launcher's changes to other keys survive.
  Result<> save(const Json& storage);

  const std::filesystem::path& path() const { return path_; }

 private:
  Json read() const;

  std::filesystem::path path_;
  Json baseline_ = Json::object();
};

// The page's key for sealing what it stores (saved passwords), 32 random bytes in hex kept in `path`
// (0600). The web view's own key stores start empty at every start, like its storage, so the shell
// keeps this one: made once, then the same at every start; two launchers starting together agree on
// the first one written.
Result<std::string> loadOrCreatePageKey(const std::filesystem::path& path);

// "<XDG data home>/cangling-launcher/page_storage.json"; the data home is $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share.
std::filesystem::path pageStoragePath();
// "page_key" beside the storage file.
std::filesystem::path pageKeyPath();
