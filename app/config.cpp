/*
 * Turns the embedded JSON document into a Config, and turns a Config into the members the page
 * sees. Decoding reads each known member into a fresh record, and any parse or type error throws
 * away the whole record. Defaults are filled in afterwards, so they also apply after such a
 * failure.
 */
#include "app/config.h"

namespace {

template <typename T>
void readMember(const Json& j, const char* key, T& field) {
  const auto it = j.find(key);
  // A missing or null member keeps the field's default, while a member of the wrong kind throws
  // from get_to and ends in the catch below.
  if (it == j.end() || it->is_null()) return;
  it->get_to(field);
}

Config decodeAllOrNothing(std::string_view document) {
  try {
    const Json j = Json::parse(document);
    if (j.is_null()) return {};
    if (!j.is_object()) return {};
    Config config;
    readMember(j, "EmbeddedUrl", config.EmbeddedUrl);
    readMember(j, "PatchBaseUrl", config.PatchBaseUrl);
    readMember(j, "PatchLocalMd5FileName", config.PatchLocalMd5FileName);
    readMember(j, "GameExeName", config.GameExeName);
    readMember(j, "GameDirHints", config.GameDirHints);
    readMember(j, "Mirrors", config.Mirrors);
    readMember(j, "VersionFileKeys", config.VersionFileKeys);
    return config;
  } catch (const Json::exception&) {
    return {};
  }
}

}  // namespace

Config decodeConfig(std::string_view document) {
  Config config = decodeAllOrNothing(document);
  // Each default replaces only an empty value, so an empty string or list written explicitly in
  // the document also gets the default.
  if (config.PatchLocalMd5FileName.empty()) config.PatchLocalMd5FileName = "version.txt";
  if (config.GameExeName.empty()) config.GameExeName = "lztqol.exe";
  if (config.GameDirHints.empty()) config.GameDirHints = {"KestrixApps", "翊川游戏", "Yichuan Games", "LZTQ", "澜泽天穹"};
  return config;
}

void to_json(Json& j, const Config& config) {
  j = Json{{"EmbeddedUrl", config.EmbeddedUrl},
           {"PatchBaseUrl", config.PatchBaseUrl},
           {"PatchLocalMd5FileName", config.PatchLocalMd5FileName},
           {"GameExeName", config.GameExeName},
           {"GameDirHints", config.GameDirHints},
           {"Mirrors", config.Mirrors}};
}
