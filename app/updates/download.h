#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

// Streaming downloads, checksums and the progress texts every download shows.

// A download report: body bytes written so far, the declared body length (negative when the server
// declared none), and bytes per second since the previous report (0 in the last report).
using DownloadProgress = std::function<void(int64_t received, int64_t total, double rate)>;

// What a package hashes to: its MD5, and its SHA-256 where the version file gives one ("" otherwise).
struct PackageChecksums {
  std::string md5;
  std::string sha256;
};

// The URL of a package on a mirror: the base without trailing "/", then "/", then the name with every
// byte that URL syntax does not allow in a path percent-encoded ("/" stays a separator), so the
// mirror receives exactly the name the version file gives.
std::string packageUrl(std::string_view baseUrl, std::string_view name);

// GETs `url` into `destination` through one 128 KiB buffer, without an overall time limit, and
// hashes the bytes as they are written: the MD5 always, the SHA-256 when `withSha256`.
// Any status but 200 is "HTTP <status>: <url>" and creates no file, and so is a declared length
// larger than the free space where `destination` lies (a message saying both). A read or write error
// leaves the partial file for the caller to remove. Reports at most every 300 ms, once more when the
// declared length is reached, and a last time with rate 0.
Result<PackageChecksums> downloadWithProgress(const std::string& url, const std::filesystem::path& destination,
                                              const DownloadProgress& progress, bool withSha256 = false);

// The file's MD5 as 32 lowercase hex digits, or "" when the file cannot be opened.
std::string computeMd5(const std::filesystem::path& path);

// Checksums match when they differ at most in letter case; nothing is trimmed.
bool checksumsMatch(std::string_view computed, std::string_view expected);
// The download of `url` hashed to what is expected: the MD5, and the SHA-256 when one is expected.
// Logs the outcome.
bool downloadMatches(const std::string& url, const PackageChecksums& computed, const PackageChecksums& expected);

// 1536 -> "1.5 KB"; binary multiples labelled KB, MB, GB; below 1024 (and NaN) "%.0f B".
std::string formatBytes(double value);

// received / total * 100 when total > 0, else 0; not clamped.
double downloadPercent(int64_t received, int64_t total);

// formatBytes(rate) + "/s".
std::string rateText(double rate);
