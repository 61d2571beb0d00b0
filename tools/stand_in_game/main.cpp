// A stand-in for the game client, for the demo and the tests: it reads the server list and the login
// hand-over file the launcher wrote into its working directory, reports what it found on stdout and
// in stand_in_game.log there, and then runs until it is ended.
//
// The hand-over file holds a password: only the account is ever shown.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogFileName = "stand_in_game.log";
constexpr std::string_view kTokenSeparator = "|:|";

std::vector<std::string> describeServerList() {
  auto raw = readWholeFile("svraddr.txt");
  if (!raw) return {raw.error().notFound ? "svraddr.txt: missing" : "svraddr.txt: " + raw.error().error.message};
  auto text = decodeGbk(*raw);
  std::vector<std::string> lines{text ? "svraddr.txt (GBK):" : "svraddr.txt (not valid GBK, shown with replacements):"};
  const std::string decoded = text ? *text : decodeGbkReplacing(*raw);
  size_t start = 0;
  while (start < decoded.size()) {
    size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    std::string line = decoded.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back("  " + line);
    start = end + 1;
  }
  return lines;
}

std::string describeLoginToken() {
  auto raw = readWholeFile(".login_token");
  if (!raw) return raw.error().notFound ? "login token: missing" : "login token: " + raw.error().error.message;
  const auto decoded = base64Decode(*raw);
  if (!decoded) return "login token: not Base64";
  const size_t separator = decoded->find(kTokenSeparator);
  if (separator == std::string::npos) return "login token: no account separator";
  return "login token: account " + decoded->substr(0, separator) + ", password hidden";
}

void report(std::ofstream& log, const std::string& line) {
  const std::string stamped = "[" + std::to_string(getpid()) + "] " + line;
  std::printf("%s\n", stamped.c_str());
  log << stamped << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  // Block the ending signals first, so they are taken by sigwait below and never lost.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  sigprocmask(SIG_BLOCK, &ending, nullptr);

  std::ofstream log(kLogFileName, std::ios::app);
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += std::string(i > 1 ? " " : "") + "[" + argv[i] + "]";
  report(log, "started in " + fs::current_path().string() + " with arguments " + (arguments.empty() ? "(none)" : arguments));
  for (const auto& line : describeServerList()) report(log, line);
  report(log, describeLoginToken());
  log.flush();
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  report(log, std::string("ended by ") + strsignal(signal));
  return 0;
}
