#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/remote/version_signature.h"  // sha256Hex, beside md5Hex for the fixtures
#include "platform/zip_writer.h"

// Package fixtures: archives built in memory and their checksums.

// The bytes of a ZIP archive holding `entries`.
std::string zipBytes(const std::vector<ZipEntryToWrite>& entries);
// A ZIP archive of plain files: (name, content) pairs.
std::string zipOfFiles(const std::vector<std::pair<std::string, std::string>>& files);
// Bytes that do not compress, so an archive of them is as large as they are.
std::string incompressibleBytes(size_t size);
// The MD5 of `bytes` as 32 lowercase hexadecimal digits.
std::string md5Hex(std::string_view bytes);
