/*
 * Adds the rewrite-html subcommand. It checks the website address first, then reads FILE, passes
 * both to the launcher's HTML rewriting and writes the result to stdout as raw bytes.
 */
#include <iostream>

#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/url_reference.h"
#include "tools/launcher_inspect/commands.h"

namespace {

int runRewriteHtml(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0].starts_with("--")) return usageError(rewriteHtmlCommand, "expected FILE and URL");
  const auto target = parseEmbeddedTarget(args[1]);
  // A bad URL is a usage error (status 2), reported before FILE is read, quoting the launcher's
  // own answer.
  if (!target) {
    return usageError(rewriteHtmlCommand, "\"" + args[1] + "\" is not an http or https address with a host; the launcher "
                                          "would answer \"embedded website is not configured\"");
  }
  const auto bytes = readInputFile(args[0]);
  if (!bytes) return kExitFailure;
  const auto html = rewriteEmbeddedHTML(*bytes, *target);
  if (!html) {
    std::cerr << "launcher-inspect: cannot rewrite " << args[0] << ": " << html.error().message << "\n";
    return kExitFailure;
  }
  // write sends exactly size() bytes, so embedded NUL bytes are kept.
  std::cout.write(html->data(), static_cast<std::streamsize>(html->size()));
  // An output error shows up at the flush and becomes status 1 instead of a silent success.
  return std::cout.flush() ? 0 : kExitFailure;
}

}  // namespace

const Command rewriteHtmlCommand = {
    "rewrite-html", "FILE URL",
    "Prints the HTML document FILE as the launcher delivers it to its website frame when the\n"
    "configured website (EmbeddedUrl) is URL: addresses mapped under /embedded/, base element set,\n"
    "the bytes of any character set kept. Prints the document itself, not JSON.",
    runRewriteHtml};
