#pragma once
#include <optional>
#include <string>
#include <vector>

// The names of the folders directly inside `folder`, unsorted. Links to folders are not folders here:
// a walk that follows this listing never leaves the tree through a link. Nothing when the folder
// cannot be listed (no permission, removed meanwhile, not a folder).
std::optional<std::vector<std::string>> subfolderNames(const std::string& folder);
