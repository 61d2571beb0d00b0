#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/types.h"
#include "platform/error.h"

// The game client's server list file "svraddr.txt": a small table in the client's own syntax, GBK.

// The servers in the file; an empty list when the file does not exist.
Result<std::vector<PartitionServer>> readSvrAddrFile(const std::filesystem::path& path);
// The file's bytes as UTF-8: valid UTF-8 as it is, else GBK, else the raw bytes.
std::string decodeSvrAddrText(std::string_view bytes);
// Every valid server block of the text, in order; everything else is ignored.
std::vector<PartitionServer> parseSvrAddrText(std::string_view text);
// Same servers in the same order, names and addresses compared after trimming.
bool partitionServersEqual(const std::vector<PartitionServer>& a, const std::vector<PartitionServer>& b);
// Backslashes doubled, then double quotes preceded by a backslash.
std::string escapeSvrAddrString(std::string_view text);
// The file's text (UTF-8, CR LF line ends) listing the servers.
std::string svrAddrFileText(const std::vector<PartitionServer>& servers);
// Writes the servers in GBK through a temporary file ".svraddr-*.tmp" beside the target and a rename.
Result<> writeSvrAddrFile(const std::filesystem::path& path, const std::vector<PartitionServer>& servers);
