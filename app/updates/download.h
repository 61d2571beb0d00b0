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

// GETs `url` into `destination` through one 128 KiB buffer, without an overall time limit.
// Any status but 200 is "HTTP <status>: <url>" and creates no file. A read or write error leaves the
// partial file for the caller to remove. Reports at most every 300 ms, once more when the declared
// length is reached, and a last time with rate 0.
Result<> downloadWithProgress(const std::string& url, const std::filesystem::path& destination,
                              const DownloadProgress& progress);

// The file's MD5 as 32 lowercase hex digits, or "" when the file cannot be opened.
std::string computeMd5(const std::filesystem::path& path);

// Checksums match when they differ at most in letter case; nothing is trimmed.
bool checksumsMatch(std::string_view computed, std::string_view expected);

// 1536 -> "1.5 KB"; binary multiples labelled KB, MB, GB; below 1024 (and NaN) "%.0f B".
std::string formatBytes(double value);

// received / total * 100 when total > 0, else 0; not clamped.
double downloadPercent(int64_t received, int64_t total);

// formatBytes(rate) + "/s".
std::string rateText(double rate);
