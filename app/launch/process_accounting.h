#pragma once
#include <string>
#include <string_view>
#include <vector>

// Counting game processes in the system's process list, and the window limit.

// At most this many game processes may run at once.
inline constexpr int kMaxRunningGames = 5;

// The form in which executable names are compared: the last path element ("/" and "\" both
// separate), trimmed, lower-cased.
std::string imageNameKey(std::string_view name);

// The number of lines of `tasklist /NH /FO CSV` output whose image name (first field) is one of
// `names` (already in imageNameKey form). Lines that do not parse are skipped.
int countTasklistProcesses(std::string_view output, const std::vector<std::string>& names);
