#pragma once
#include <string>
#include <vector>

// The roots of the local volumes, the counterpart of the drive roots "C:\" to "Z:\": the root folder
// "/" first, then the mounted volumes under /media/*, /run/media/*/* and /mnt/*, each group in name
// order. Only folders are listed; a root may still turn out unreadable.
std::vector<std::string> localVolumeRoots();
