// Three mirrors serving the generated files under "/files/", each answering after its own delay, so
// that the launcher's race has a clear winner (the second by default).
#include <chrono>
#include <thread>

#include "tools/demo_operator/modules.h"

namespace {

struct MirrorDefaults {
  int port;
  int latencyMs;
};
constexpr MirrorDefaults kMirrors[] = {{47801, 300}, {47802, 80}, {47803, 600}};

Result<> setUpMirrors(DemoSite& site) {
  for (size_t i = 0; i < std::size(kMirrors); ++i) {
    const std::string prefix = "mirror" + std::to_string(i + 1);
    const auto port = site.portOption(prefix + "-port", kMirrors[i].port);
    if (!port) return std::unexpected(port.error());
    const auto latency = site.numberOption(prefix + "-latency", kMirrors[i].latencyMs, 60000);
    if (!latency) return std::unexpected(latency.error());

    httplib::Server& server = site.addServer(fmt::format("{} ({} ms)", prefix, *latency), *port, "/files/");
    const std::chrono::milliseconds delay(*latency);
    server.set_pre_routing_handler([delay](const httplib::Request&, httplib::Response&) {
      std::this_thread::sleep_for(delay);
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
