#include <iostream>

#include "platform/files.h"
#include "platform/log.h"
#include "tools/launcher_inspect/commands.h"

namespace {

constexpr size_t kShownLines = 200;

// The last lines of `text`, at most `count` of them; `count` goes down by the number taken.
std::string_view lastLines(std::string_view text, size_t& count) {
  size_t start = text.size();
  // The break ending the last line; a last line without one ends at the end of the text.
  size_t scan = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  while (count > 0 && start > 0) {
    const size_t lineBreak = scan == 0 ? std::string_view::npos : text.rfind('\n', scan - 1);
    --count;
    start = lineBreak == std::string_view::npos ? 0 : lineBreak + 1;
    scan = lineBreak;
  }
  return text.substr(start);
}

int runLog(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError(logCommand, "takes no arguments");
  const auto folder = logFolder();
  std::cout << (folder / kLogFileName).string() << "\n";
  const auto current = readWholeFile(folder / kLogFileName);
  if (!current) {
    std::cerr << "launcher-inspect: cannot read " << (folder / kLogFileName).string() << ": "
              << current.error().error.message << "\n";
    return kExitFailure;
  }
  // A log just rotated holds few lines: the rest come from the one before.
  size_t wanted = kShownLines;
  const std::string_view recent = lastLines(*current, wanted);
  if (wanted > 0) {
    if (const auto older = readWholeFile(folder / kRotatedLogFileName)) std::cout << lastLines(*older, wanted);
  }
  std::cout << recent;
  return 0;
}

}  // namespace

const Command logCommand = {
    "log", "",
    "Prints where the launcher's support log is, then its last 200 lines (taking the rotated\n"
    "launcher.1.log first when the current one holds fewer).",
    runLog};
