#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

// A subcommand of launcher-inspect.
struct Command {
  const char* name;
  const char* usage;    // the arguments, as the help shows them
  const char* summary;  // what it does; may span lines
  // Runs with the arguments after the command's name; returns the exit status.
  int (*run)(const std::vector<std::string>& args);
};

// The commands in the order the help lists them. Each is defined as `const Command <id>Command` in
// a file of its own; adding one is one line here.
#define LAUNCHER_INSPECT_COMMANDS(X) \
  X(version)                         \
  X(svraddr)                         \
  X(extract)                         \
  X(rewriteHtml)                     \
  X(log)                             \
  X(keygen)                          \
  X(sign)                            \
  X(verify)

#define LAUNCHER_INSPECT_DECLARE(id) extern const Command id##Command;
LAUNCHER_INSPECT_COMMANDS(LAUNCHER_INSPECT_DECLARE)
#undef LAUNCHER_INSPECT_DECLARE

// Exit statuses shared by the commands.
inline constexpr int kExitFailure = 1;  // the input could not be read or processed
inline constexpr int kExitUsage = 2;    // the command line is wrong

// The file's bytes; on failure prints "launcher-inspect: <reason>" to stderr and returns nothing.
std::optional<std::string> readInputFile(const std::string& path);
// Prints a usage error for `command` to stderr and returns kExitUsage.
int usageError(const Command& command, const std::string& problem);
// Prints the document to stdout, indented; invalid UTF-8 becomes U+FFFD.
void printJson(const Json& document);
