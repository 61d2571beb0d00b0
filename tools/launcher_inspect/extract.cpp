/*
 * Adds the extract subcommand, which hands an archive path and a destination to the launcher's zip
 * extraction, printing each progress report and any failure text on stderr.
 */
#include <cstdio>

#include "app/updates/zip_extract.h"
#include "tools/launcher_inspect/commands.h"

namespace {

int runExtract(const std::vector<std::string>& args) {
  // A first argument beginning with -- is taken as a mistyped option, not an archive name, so it
  // gives a usage error with status 2.
  if (args.size() != 2 || args[0].starts_with("--")) return usageError(extractCommand, "expected ARCHIVE and DEST");
  const auto extracted = extractZipOverwriteProgress(args[0], args[1], [](double percent) {
    std::fprintf(stderr, "%.1f%%\n", percent);
  });
  if (!extracted) {
    std::fprintf(stderr, "%s\n", extracted.error().message.c_str());
    return kExitFailure;
  }
  return 0;
}

}  // namespace

const Command extractCommand = {
    "extract", "ARCHIVE DEST",
    "Extracts a package over DEST exactly as the launcher installs one, printing each progress report\n"
    "(a percentage) on stderr; on failure prints the launcher's error text on stderr and exits with 1.",
    runExtract};
