#include "app/bindings.h"

Bridge bindApp(App& app) {
  Bridge bridge;
  bridge.bind<>("GetConfig", [&app] { return app.GetConfig(); });
  bridge.bind<>("WindowMinimise", [&app] { app.WindowMinimise(); });
  bridge.bind<>("WindowToggleMaximise", [&app] { app.WindowToggleMaximise(); });
  bridge.bind<>("WindowClose", [&app] { app.WindowClose(); });
  bridge.bind<>("GetGameDir", [&app] { return app.GetGameDir(); });
  bridge.bind<>("IsGameReady", [&app] { return app.IsGameReady(); });
  bridge.bind<std::string>("SetGameDir", [&app](const std::string& folder) { return app.SetGameDir(folder); });
  bridge.bind<>("BrowseGameDir", [&app] { return app.BrowseGameDir(); });
  bridge.bind<>("AutoDetectGameDir", [&app] { return app.AutoDetectGameDir(); });
  bridge.bind<>("GetVersion", [&app] { return app.GetVersion(); });
  return bridge;
}
