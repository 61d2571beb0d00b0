// Three mirrors serving the generated files under "/files/", each answering after its own delay, so
// that the launcher's race has a clear winner (the second by default). With --forge-mirror N, mirror
// N plays an attacker on the path: at once, a forged version file with the genuine signature file.
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "tools/demo_operator/modules.h"
#include "tools/demo_operator/version_signing.h"

namespace {

struct MirrorDefaults {
  int port;
  int latencyMs;
};
constexpr MirrorDefaults kMirrors[] = {{47801, 300}, {47802, 80}, {47803, 600}};

// One line in the operator's output for each forged file served, so a demo (or its test) can tell
// that the forgery was offered.
void note(const std::string& line) {
  static std::mutex mu;
  std::lock_guard guard(mu);
  std::cout << "demo-operator: " << line << std::endl;
}

// The forged file the request names, when there is one; the signature file is the genuine one.
bool serveForged(const std::string& prefix, const std::filesystem::path& forged, const httplib::Request& request,
                 httplib::Response& response) {
  constexpr std::string_view kFiles = "/files/";
  if (!request.path.starts_with(kFiles)) return false;
  const std::string name = request.path.substr(kFiles.size());
  if (name.find('/') != std::string::npos) return false;
  const auto bytes = readWholeFile(forged / name);
  if (!bytes) return false;
  note(fmt::format("{}: served the forged {}", prefix, name));
  response.set_content(*bytes, "application/octet-stream");
  return true;
}

Result<> setUpMirrors(DemoSite& site) {
  const auto forging = site.numberOption("forge-mirror", 0, static_cast<int>(std::size(kMirrors)));
  if (!forging) return std::unexpected(forging.error());
  for (size_t i = 0; i < std::size(kMirrors); ++i) {
    const std::string prefix = "mirror" + std::to_string(i + 1);
    const bool forges = *forging == static_cast<int>(i + 1);
    const auto port = site.portOption(prefix + "-port", kMirrors[i].port);
    if (!port) return std::unexpected(port.error());
    const auto latency = site.numberOption(prefix + "-latency", forges ? 0 : kMirrors[i].latencyMs, 60000);
    if (!latency) return std::unexpected(latency.error());

    httplib::Server& server =
        site.addServer(fmt::format("{} ({} ms{})", prefix, *latency, forges ? ", forging" : ""), *port, "/files/");
    const std::chrono::milliseconds delay(*latency);
    server.set_pre_routing_handler([delay, forges, prefix, forged = forgedFilesDir(site)](const httplib::Request& request,
                                                                                            httplib::Response& response) {
      std::this_thread::sleep_for(delay);
      if (forges && serveForged(prefix, forged, request, response)) return httplib::Server::HandlerResponse::Handled;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    if (!server.set_mount_point("/files/", site.filesDir().string())) {
      return fail("cannot serve {}", site.filesDir().string());
    }
  }
  return {};
}

}  // namespace

const DemoModule mirrorsModule = {"mirrors", setUpMirrors};
