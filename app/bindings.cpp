/*
 * Builds the bridge through which the page calls App: each entry binds a call name to a lambda
 * that captures the App by reference. The template arguments give the parameter types decoded from
 * the page's call. Named entries pass App's result back as is, while the window operations and
 * RepairUpdate return nothing. Because of the reference capture, the App must outlive the bridge.
 */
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
  bridge.bind<>("GetPartitions", [&app] { return app.GetPartitions(); });
  bridge.bind<>("GetVersion", [&app] { return app.GetVersion(); });
  bridge.bind<>("GetRunningGameCount", [&app] { return app.GetRunningGameCount(); });
  // The page's partition record is decoded whole, though LaunchPartition only uses its identifier
  // to look up the mirrors' record.
  bridge.bind<PartitionInfo>("LaunchPartition", [&app](const PartitionInfo& partition) { return app.LaunchPartition(partition); });
  bridge.bind<std::string, std::string, std::string>(
      "LaunchGameWithAutoLogin", [&app](const std::string& id, const std::string& account, const std::string& password) {
        return app.LaunchGameWithAutoLogin(id, account, password);
      });
  bridge.bind<>("DownloadClient", [&app] { return app.DownloadClient(); });
  bridge.bind<>("RepairUpdate", [&app] { app.RepairUpdate(); });
  return bridge;
}
