/*
 * Lists the subfolders of one folder with opendir and readdir, skips the . and .. entries, and
 * never follows a link. A read error part-way through discards the partial list.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/folder_listing.h"

std::optional<std::vector<std::string>> subfolderNames(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on error, and only errno tells them apart. So errno
    // is cleared before each call and read before closedir can change it.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in the type; ask without following a link.
      struct stat info {};
      isFolder = fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (isFolder) names.emplace_back(name);
  }
  const bool failed = errno != 0;
  closedir(dir);
  if (failed) return std::nullopt;
  return names;
}
