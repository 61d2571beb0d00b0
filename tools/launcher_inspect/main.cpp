// launcher-inspect: looks into the files the launcher reads, the way the launcher reads them.
#include <algorithm>
#include <iostream>

#include "platform/files.h"
#include "tools/launcher_inspect/commands.h"

namespace {

// Expands each id in the command list into the address of its <id>Command, so kCommands keeps the
// help's order and the list macro is the only place a command is registered.
#define LAUNCHER_INSPECT_ENTRY(id) &id##Command,
const Command* const kCommands[] = {LAUNCHER_INSPECT_COMMANDS(LAUNCHER_INSPECT_ENTRY)};
#undef LAUNCHER_INSPECT_ENTRY

void printHelp(std::ostream& out) {
  out << "usage: launcher-inspect COMMAND [ARGS...]\n\n"
         "Reads the launcher's files the way the launcher does and prints what it finds as JSON.\n"
         "Exit status: 0 on success, 1 when an input cannot be read, 2 for a wrong command line.\n\n"
         "commands:\n";
  for (const Command* command : kCommands) {
    out << "  " << command->name << " " << command->usage << "\n";
    std::string summary = command->summary;
    // Prints the summary one line at a time, each indented six spaces. For example, "a\nb" prints
    // a, then b. A trailing newline adds no empty line, because start then equals the size.
    for (size_t start = 0; start < summary.size();) {
      // find returns npos when no break is left, and min turns that into the summary's end.
      const size_t end = std::min(summary.find('\n', start), summary.size());
      out << "      " << summary.substr(start, end - start) << "\n";
      start = end + 1;
    }
  }
}

}  // namespace

std::optional<std::string> readInputFile(const std::string& path) {
  auto bytes = readWholeFile(path);
  if (bytes) return std::move(*bytes);
  std::cerr << "launcher-inspect: cannot read " << path << ": " << bytes.error().error.message << "\n";
  return std::nullopt;
}

int usageError(const Command& command, const std::string& problem) {
  std::cerr << "launcher-inspect " << command.name << ": " << problem << "\n"
            << "usage: launcher-inspect " << command.name << " " << command.usage << "\n";
  return kExitUsage;
}

void printJson(const Json& document) {
  // Indents by two spaces. The last two arguments keep non-ASCII text as it is and replace invalid
  // UTF-8 instead of failing.
  std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // With no arguments the help goes to stderr with status 2, since that is a wrong command line.
  // An explicit help request prints it to stdout with status 0.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    printHelp(args.empty() ? std::cerr : std::cout);
    return args.empty() ? kExitUsage : 0;
  }
  for (const Command* command : kCommands) {
    // Names match exactly, first match in list order. The command receives only the arguments
    // after its name.
    if (args[0] == command->name) return command->run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // An unknown name is a command-line error, so it exits with 2, not 1.
  std::cerr << "launcher-inspect: unknown command \"" << args[0] << "\" (see launcher-inspect --help)\n";
  return kExitUsage;
}
