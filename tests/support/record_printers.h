#pragma once
#include <ostream>

#include "app/types.h"

// Readable failure messages for the records of the remote version file.
inline void PrintTo(const PartitionServer& server, std::ostream* out) { *out << Json(server).dump(); }
inline void PrintTo(const PartitionPackage& package, std::ostream* out) { *out << Json(package).dump(); }
inline void PrintTo(const PartitionInfo& partition, std::ostream* out) { *out << Json(partition).dump(); }
