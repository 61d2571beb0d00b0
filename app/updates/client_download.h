#pragma once
#include <string_view>

// True when the client package's name is a plain file name: no folder ("/" or "\"), no drive
// prefix, and no ".." anywhere in it, so its download lands in the launcher directory itself.
bool isBareClientPackageName(std::string_view name);
