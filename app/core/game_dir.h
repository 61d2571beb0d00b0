#pragma once
#include <string>

// The content of settings_local.json recording `folder`: three lines, no final line feed.
std::string settingsFileText(const std::string& folder);
