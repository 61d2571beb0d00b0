#pragma once
#include <string_view>
#include <vector>

// A file carried inside the executable: its path relative to its folder and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The launcher page (frontend/dist), defined by the generated source linked into each launcher.
const std::vector<EmbeddedFile>& pageFiles();
// The configuration document: exactly one file, chosen when building.
const std::vector<EmbeddedFile>& configFiles();
