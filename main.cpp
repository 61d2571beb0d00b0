#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/bindings.h"
#include "embedded_proxy/proxy.h"
#include "embedded_proxy/url_reference.h"
#include "platform/embedded_files.h"
#include "platform/shell/desktop_shell.h"

int main() {
  const auto& config = configFiles().front().data;
  std::unique_ptr<App> app = NewApp(config);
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
    std::fprintf(stderr, "%s\n", run.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Background tasks end with the process: leave without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
