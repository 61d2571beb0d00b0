#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

// The launcher configuration, carried in the executable as a JSON document.
struct Config {
  std::string EmbeddedUrl;
  std::string PatchBaseUrl;
  std::string PatchLocalMd5FileName;
  std::string GameExeName;
  std::vector<std::string> GameDirHints;
  std::vector<std::string> Mirrors;
  // Base64 of raw Ed25519 public keys; any decodable one makes a signed version file a must.
  std::vector<std::string> VersionFileKeys;

  bool operator==(const Config&) const = default;
};

// Decodes the document all-or-nothing (a malformed document or a member of the wrong kind gives an
// empty record), then applies the defaults to the file name, the game executable and the hints.
Config decodeConfig(std::string_view document);

// The members the page reads; the version-file keys are the launcher's own business and stay out.
void to_json(Json& j, const Config& config);
