// demo-operator: a stand-in for the game operator's servers on this machine: mirrors with the
// version file (and whatever the modules generate), for the demo launcher and the end-to-end tests.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tools/demo_operator/modules.h"
#include "tools/demo_operator/version_signing.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionFileName = "vrmt.txt";

#define DEMO_OPERATOR_ENTRY(id) &id##Module,
const DemoModule* const kModules[] = {DEMO_OPERATOR_MODULES(DEMO_OPERATOR_ENTRY)};
#undef DEMO_OPERATOR_ENTRY

constexpr const char* kHelp =
    "usage: demo-operator [--root DIR] [--NAME VALUE]...\n\n"
    "Serves the demo operator on 127.0.0.1 until interrupted: three mirrors with different delays\n"
    "serving DIR/files/ under /files/ (the version file vrmt.txt, its signature file vrmt.txt.sig made\n"
    "with the published demo key, and generated packages), and the servers of further modules. Prints\n"
    "one line per server, then \"demo-operator ready\".\n\n"
    "options:\n"
    "  --root DIR                where generated files live (default: a new folder under /tmp)\n"
    "  --mirrorN-port PORT       port of mirror N = 1, 2, 3 (default 47801, 47802, 47803; 0: any free)\n"
    "  --mirrorN-latency MS      delay before each answer of mirror N (default 300, 80, 600)\n"
    "  --ports fixed|free        free: every port not given explicitly is any free port\n"
    "  --forge-mirror N          mirror N answers at once with a forged version file (another\n"
    "                            launcher package) and the genuine signature file\n"
    "  --version-serial N        the signature file's serial (default: the current Unix time)\n"
    "Modules may take further options.\n";

int fatal(const std::string& message, int status = 1) {
  std::cerr << "demo-operator: " << message << "\n";
  return status;
}

// "--name value" pairs; nothing on a stray argument.
std::optional<std::map<std::string, std::string>> parseOptions(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || name.size() == 2 || i + 1 >= argc) return std::nullopt;
    options[name.substr(2)] = argv[i + 1];
  }
  return options;
}

Result<fs::path> prepareRoot(const std::string& given) {
  fs::path root = given;
  if (root.empty()) {
    std::string pattern = (fs::temp_directory_path() / "demo-operator-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("cannot create a folder under {}", fs::temp_directory_path().string());
    root = pattern;
  }
  std::error_code ec;
  fs::create_directories(root / "files", ec);
  if (ec) return fail("cannot create {}: {}", (root / "files").string(), ec.message());
  return fs::absolute(root);
}

// Binds every server before any starts, so a taken port stops the demo before it serves anything.
Result<std::vector<std::thread>> startServers(DemoSite& site) {
  for (auto& entry : site.servers()) {
    // Without SO_REUSEPORT (the library's default), a port that another program holds is refused.
    entry.server->set_socket_options([](socket_t socket) {
      int yes = 1;
      setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (entry.port == 0) {
      entry.port = entry.server->bind_to_any_port("127.0.0.1");
      if (entry.port < 0) return fail("cannot listen on 127.0.0.1 for {}", entry.label);
    } else if (!entry.server->bind_to_port("127.0.0.1", entry.port)) {
      return fail("cannot listen on 127.0.0.1:{} for {}: the port is taken", entry.port, entry.label);
    }
  }
  std::vector<std::thread> threads;
  for (auto& entry : site.servers()) threads.emplace_back([&entry] { entry.server->listen_after_bind(); });
  for (auto& entry : site.servers()) {
    while (!entry.server->is_running()) std::this_thread::yield();
  }
  return threads;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kHelp;
    return 0;
  }
  auto options = parseOptions(argc, argv);
  if (!options) return fatal(std::string("options are --NAME VALUE pairs\n") + kHelp, 2);
  const auto root = prepareRoot((*options)["root"]);
  options->erase("root");
  if (!root) return fatal(root.error().message);

  DemoSite site(*root, std::move(*options));
  for (const DemoModule* module : kModules) {
    if (auto ready = module->setUp(site); !ready) return fatal(std::string(module->name) + ": " + ready.error().message);
  }
  if (auto published = publishSignedVersionFile(site, kVersionFileName); !published) return fatal(published.error().message);
  if (const auto unused = site.unusedOptions(); !unused.empty()) return fatal("unknown option --" + unused.front() + "\n" + kHelp, 2);

  // The servers' threads inherit this mask, so the signals reach sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto threads = startServers(site);
  if (!threads) return fatal(threads.error().message);
  for (const auto& entry : site.servers()) {
    std::cout << "demo-operator: " << entry.label << " http://127.0.0.1:" << entry.port << entry.path << "\n";
  }
  std::cout << "demo-operator: files in " << site.filesDir().string() << ", version file " << kVersionFileName << " with "
            << site.versionFile().partitions().size() << " partitions\n"
            << "demo-operator ready" << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  for (auto& entry : site.servers()) entry.server->stop();
  for (auto& thread : *threads) thread.join();
  return 0;
}
