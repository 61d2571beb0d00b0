/*
 * Adds the version subcommand. It reads the version file once and prints, as one JSON document,
 * the launcher, client and partition entries found by the launcher's parsers. With --check, the
 * findings of versionFileWarnings follow on stderr.
 */
#include <iostream>

#include "app/remote/version_file.h"
#include "tools/launcher_inspect/commands.h"
#include "tools/launcher_inspect/version_check.h"

namespace {

// A missing section becomes JSON null, not an object with empty fields. This fits any type with
// Ver, Md5 and Package members.
template <typename Info>
Json versionEntryJson(const std::optional<Info>& info) {
  if (!info) return nullptr;
  return Json{{"ver", info->Ver}, {"md5", info->Md5}, {"package", info->Package}};
}

int runVersion(const std::vector<std::string>& args) {
  std::string path;
  bool check = false;
  for (const auto& arg : args) {
    if (arg == "--check") {
      check = true;
    } else if (arg.starts_with("--") || !path.empty()) {
      return usageError(versionCommand, "unexpected argument \"" + arg + "\"");
    } else {
      path = arg;
    }
  }
  if (path.empty()) return usageError(versionCommand, "missing FILE");

  const auto text = readInputFile(path);
  if (!text) return kExitFailure;
  printJson(Json{{"launcher", versionEntryJson(parseLauncherSection(*text))},
                 {"client", versionEntryJson(parseClientSection(*text))},
                 {"partitions", parsePartitions(*text)}});
  // Warnings come after the JSON and on stderr, so stdout stays one JSON document. They never
  // change the exit status.
  if (check) {
    for (const auto& warning : versionFileWarnings(*text)) std::cerr << "warning: " << warning << "\n";
  }
  return 0;
}

}  // namespace

const Command versionCommand = {
    "version", "FILE [--check]",
    "Reads a remote version file (vrmt.txt) and prints\n"
    "{\"launcher\": {ver, md5, package} | null, \"client\": ... | null, \"partitions\": [...]}.\n"
    "--check also prints to stderr, one \"warning: [partition] ...\" line each, what the launcher\n"
    "would skip in silence: invalid server entries, keys hidden by others, package keys that do not\n"
    "parse, packages without md5, partitions without servers. Warnings leave the exit status 0.",
    runVersion};
