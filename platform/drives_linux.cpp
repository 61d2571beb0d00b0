#include <glob.h>

#include "platform/drives.h"

namespace {

// The folders matching `pattern`, in name order.
void appendFolders(const char* pattern, std::vector<std::string>& out) {
  glob_t matches{};
  // A trailing "/" makes glob keep only folders (links to folders too: a mount point may be one).
  const std::string folders = std::string(pattern) + "/";
  if (glob(folders.c_str(), GLOB_MARK, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      std::string path = matches.gl_pathv[i];
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      out.push_back(std::move(path));
    }
  }
  globfree(&matches);
}

}  // namespace

std::vector<std::string> localVolumeRoots() {
  std::vector<std::string> roots{"/"};
  appendFolders("/media/*", roots);
  appendFolders("/run/media/*/*", roots);
  appendFolders("/mnt/*", roots);
  return roots;
}
