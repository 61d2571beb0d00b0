#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

// One mirror's attempt in the race. A failed attempt has an empty url, empty content and zero time.
struct MirrorResult {
  std::string url;
  std::string content;
  std::chrono::nanoseconds elapsed{0};
};

// The winning mirror's base URL and the file it delivered; both empty when no mirror delivered it.
struct MirrorChoice {
  std::string baseUrl;
  std::string content;
};

// The time limit of every mirror request: connecting, redirects and the whole body.
inline constexpr std::chrono::seconds kMirrorTimeout{6};

// Asks every mirror at once for the file ("version.txt" when the name is empty), waits for every
// attempt, and keeps the one whose whole transfer took the least time. Never fails.
MirrorChoice selectFastestAndFetch(const std::vector<std::string>& mirrors, const std::string& fileName);

// The best of the results in the order they were handed in: a successful one with strictly less time
// than every earlier success; nullptr when none succeeded.
const MirrorResult* fastestResult(const std::vector<MirrorResult>& results);

// GET baseUrl + "/" + fileName within `timeout`; the body on status 200, "HTTP <status>" otherwise,
// a transport error unchanged.
Result<std::string> fetchTextFile(const std::string& baseUrl, const std::string& fileName, std::chrono::milliseconds timeout);
