#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Windows path rules, applied the same way on every host: "\" and "/" both separate elements.

// Length of the volume at the start: 2 for a drive ("C:"), the whole "\\server\share" (or any other
// name beginning with two separators: network and device paths), else 0.
size_t windowsVolumeLength(std::string_view path);

// A drive with a root ("C:\x") or a network/device path ("\\server\share\x").
bool isWindowsAbsolutePath(std::string_view path);

// Lexical clean: separators become one "\", "." elements go, ".." removes the element before it
// (and goes at a root), no trailing separator, "." for an empty result. The volume is kept.
std::string cleanWindowsPath(std::string_view path);

// True when some element, between "/" or "\", is exactly "..".
bool hasParentElement(std::string_view path);

// Where an archive entry's name leads inside the destination.
struct ArchiveEntryPath {
  enum class Kind {
    Skip,     // cleans to "." (empty, "./", "a/..")
    Illegal,  // a volume of any kind (drive, network share, device path), or leaves through ".."
    Inside,   // `elements` below the destination; a rooted name ("/x.txt") counts from the destination
  };
  Kind kind;
  std::vector<std::string> elements;
};
ArchiveEntryPath archiveEntryPath(std::string_view name);

// A relative Windows path (a package name like "patch\p1.zip" or "patch/p1.zip") as a host path
// below a base folder, or nothing when it has a volume or a ".." element and so could leave it.
std::optional<std::filesystem::path> localRelativePath(std::string_view name);
