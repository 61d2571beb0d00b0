#include "app/updates/windows_path.h"

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The elements between separators, empty ones left out.
std::vector<std::string_view> splitElements(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || isSeparator(path[i])) {
      if (i > start) elements.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return elements;
}

}  // namespace

size_t windowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) return 2;
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1])) return 0;
  // "\\server\share": the volume runs to the end of the second element.
  size_t i = 2;
  for (int element = 0; element < 2; ++element) {
    while (i < path.size() && isSeparator(path[i])) ++i;
    while (i < path.size() && !isSeparator(path[i])) ++i;
  }
  return i;
}

bool isWindowsAbsolutePath(std::string_view path) {
  const size_t volume = windowsVolumeLength(path);
  if (volume == 0) return false;
  if (isSeparator(path[0])) return true;
  return path.size() > volume && isSeparator(path[volume]);
}

std::string cleanWindowsPath(std::string_view path) {
  const size_t volumeLength = windowsVolumeLength(path);
  std::string out(path.substr(0, volumeLength));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  const std::string_view rest = path.substr(volumeLength);
  const bool rooted = !rest.empty() && isSeparator(rest.front());

  std::vector<std::string_view> kept;
  for (std::string_view element : splitElements(rest)) {
    if (element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path may climb; a root cannot
      }
      continue;
    }
    kept.push_back(element);
  }

  if (rooted) out += '\\';
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\\';
    out += kept[i];
  }
  if (!rooted && kept.empty() && (volumeLength == 0 || !isSeparator(path[0]))) out += '.';
  return out;
}

bool hasParentElement(std::string_view path) {
  for (std::string_view element : splitElements(path)) {
    if (element == "..") return true;
  }
  return false;
}

ArchiveEntryPath archiveEntryPath(std::string_view name) {
  const std::string relative = cleanWindowsPath(name);
  if (relative == ".") return {ArchiveEntryPath::Kind::Skip, {}};
  // Any volume is refused, also a drive without a root ("C:x.txt"): on Windows it would name a
  // file outside the destination (or an alternate data stream of one inside it).
  if (windowsVolumeLength(relative) > 0 || relative == ".." || relative.starts_with("..\\")) {
    return {ArchiveEntryPath::Kind::Illegal, {}};
  }
  // Cleaning left no ".." behind, so the elements stay below the destination; a rooted name counts
  // from the destination, as joining it to the destination would.
  ArchiveEntryPath inside{ArchiveEntryPath::Kind::Inside, {}};
  for (std::string_view element : splitElements(relative)) inside.elements.emplace_back(element);
  return inside;
}

std::optional<std::filesystem::path> localRelativePath(std::string_view name) {
  if (windowsVolumeLength(name) > 0 || hasParentElement(name)) return std::nullopt;
  std::filesystem::path path;
  const std::string cleaned = cleanWindowsPath(name);  // the elements below point into it
  for (std::string_view element : splitElements(cleaned)) path /= std::string(element);
  if (path.empty()) path = ".";
  return path;
}
