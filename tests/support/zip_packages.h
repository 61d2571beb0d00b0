#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip_writer.h"

// Package fixtures: archives built in memory and their checksums.

// The bytes of a ZIP archive holding `entries`.
std::string zipBytes(const std::vector<ZipEntryToWrite>& entries);
// A ZIP archive of plain files: (name, content) pairs.
std::string zipOfFiles(const std::vector<std::pair<std::string, std::string>>& files);
// The MD5 of `bytes` as 32 lowercase hexadecimal digits.
std::string md5Hex(std::string_view bytes);
