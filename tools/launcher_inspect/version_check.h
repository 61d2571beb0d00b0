#pragma once
#include <string>
#include <string_view>
#include <vector>

// What the launcher would pass over in silence when it reads this version file: server entries that
// make no valid server, keys that hide others, package keys that do not parse, packages without an
// MD5, and partitions left without servers. One line of text per finding.
std::vector<std::string> versionFileWarnings(std::string_view text);
