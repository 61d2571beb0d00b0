/*
 * Adds the svraddr subcommand: it decodes a server list file and parses it with the launcher's own
 * functions, printing the result as JSON.
 */
#include "app/svraddr/svraddr.h"
#include "tools/launcher_inspect/commands.h"

namespace {

int runSvraddr(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("--")) return usageError(svraddrCommand, "expected exactly one FILE");
  const auto bytes = readInputFile(args[0]);
  if (!bytes) return kExitFailure;
  // Decoding comes before parsing. Once the file is read, the exit status is 0 whatever it holds.
  printJson(parseSvrAddrText(decodeSvrAddrText(*bytes)));
  return 0;
}

}  // namespace

const Command svraddrCommand = {
    "svraddr", "FILE",
    "Reads a game client server list (svraddr.txt, GBK or UTF-8) and prints its valid servers as\n"
    "[{\"worldname\", \"zonename\", \"addr\", \"zoneid\"}, ...]; blocks the launcher would skip are left out.",
    runSvraddr};
