#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/bindings.h"
#include "app/remote/version_signature.h"
#include "embedded_proxy/proxy.h"
#include "embedded_proxy/url_reference.h"
#include "platform/embedded_files.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/shell/desktop_shell.h"

namespace {

// Whether version files must carry a valid signature: "on" once the configuration carries a usable
// version-file key.
std::string_view versionSigning(const Config& config) {
  return decodeVersionFileKeys(config.VersionFileKeys).empty() ? "off" : "on";
}

// Background tasks end with the process: leave without running destructors under them, once the log
// holds every line.
[[noreturn]] void endProcess(int status) {
  logInfo("start", "launcher ends, exit status {}", status);
  flushLog();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  // Failing to open the log says so on stderr; the launcher runs on without it.
  (void)openLog(logFolder());

  const auto& config = configFiles().front().data;
  std::unique_ptr<App> app = NewApp(config);
  const std::string version = app->GetVersion();
  logInfo("start", "launcher {} starting: executable {}, game folder {}, version file signing {}",
          version.empty() ? "(version unknown)" : version, executablePath().value_or("(unknown)"), app->gameDir(),
          versionSigning(app->cfg));

  PageHandler proxy = newEmbeddedProxy(app->cfg.EmbeddedUrl);
  Bridge bridge = bindApp(*app);

  ShellOptions options;
  options.window = WindowOptions{"苍翎云阙", 1000, 650, 640, 400, true, 22, 27, 34, 255};
  options.pageFiles = pageFiles();
  options.fallback = std::move(proxy);
  if (const auto website = parseEmbeddedTarget(app->cfg.EmbeddedUrl)) options.websiteHost = website->host;
  options.bridge = &bridge;
  options.onStartup = [&app](ShellContext* context) { app->startup(context); };
  options.onShutdown = [&app](ShellContext*) { app->shutdown(); };

  const Result<> run = runDesktopShell(options);
  if (!run) {
    logError("shell", "the window did not start: {}", run.error().message);
    std::fprintf(stderr, "%s\n", run.error().message.c_str());
    endProcess(1);
  }
  endProcess(0);
}
