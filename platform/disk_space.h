#pragma once
#include <cstdint>
#include <filesystem>

#include "platform/error.h"

// Bytes an unprivileged process may still write on the file system that holds `path`. A path that
// does not exist yet is measured at its nearest existing parent, where it would be created.
Result<uint64_t> freeDiskSpace(const std::filesystem::path& path);
