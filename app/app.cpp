#include "app/app.h"

#include <thread>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/log.h"

App::App(Config config)
    : cfg(std::move(config)), launcherDirectory([] { return ::exeDir(); }), driveRoots(localVolumeRoots) {}

std::unique_ptr<App> NewApp(std::string_view document) { return std::make_unique<App>(decodeConfig(document)); }

void App::startup(ShellContext* context) {
  ctx = context;
  // Before any task of this process writes a record (all of them live in the launcher's folder):
  // what a killed write left behind goes.
  removeAtomicWriteLeftovers(launcherDirectory());
  // Background tasks end with the process; nothing waits for them.
  std::thread([this] { ensureDesktopShortcut(); }).detach();
  std::thread([this] { checkLauncherUpdate(); }).detach();
}

void App::shutdown() {}

Config App::GetConfig() const { return cfg; }

void App::WindowMinimise() {
  if (ctx) ctx->minimiseWindow();
}

void App::WindowToggleMaximise() {
  if (ctx) ctx->toggleMaximiseWindow();
}

void App::WindowClose() {
  if (ctx) ctx->quit();
}

void App::emitEvent(const std::string& name, const Json& payload) {
  // The status line is what a player remembers and quotes to support: every one goes to the log.
  if (name == "status" && payload.is_string()) logInfo("page", "status: {}", payload.get<std::string>());
  if (ctx) ctx->emit(name, payload);
}
