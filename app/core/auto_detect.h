#pragma once
#include <string>
#include <string_view>

// True for the folder names no search enters, compared after Unicode lower-casing ("windows",
// "node_modules", ...). Never applied to the root a search is given.
bool isSkippedFolderName(std::string_view name);

// The first folder, in a depth-first walk from `root`, that holds a file (not a folder) named
// `fileName`; "" when there is none or the root is no folder. Each folder is examined before its
// subfolders, which are taken in descending name order (byte order), each whole subtree before its
// next sibling; folders down to `depthLimit` levels below the root are examined. Links to folders
// are not entered and folders that cannot be listed are passed over.
std::string searchExeUnder(const std::string& root, const std::string& fileName, int depthLimit);
