#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/types.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell/shell_context.h"

struct VersionFileTrust;

// The application object: every operation the page may call (capitalised names) and the internal
// operations behind them. Definitions live in the subsystem folders (core, remote, svraddr,
// updates, launch); this header is their one declaration.
class App {
 public:
  explicit App(Config config);

  // ---- Fields ----
  ShellContext* ctx = nullptr;  // set once by startup, read-only afterwards
  const Config cfg;
  std::string selectedBaseUrl;  // guarded by mu
  std::string versionContent;   // guarded by mu
  std::string gameDirPath;      // guarded by mu
  std::mutex mu;
  std::mutex clientDownloadMu;
  std::mutex gameProcMu;

  // Where the launcher lives: the game directory of every operation. Defaults to the executable's
  // folder, computed at each use; tests point it at a temporary folder.
  std::function<std::string()> launcherDirectory;
  // The drive roots auto-detection searches, in order; tests inject their own.
  std::function<std::vector<std::string>()> driveRoots;
  // The programs ended before an update or a client download: the game client and its helper.
  // Fixed in the launcher; tests name programs of their own so they never end anyone else's.
  std::vector<std::string> processesEndedBeforeUpdate{"lztqol.exe", "tvox.exe"};
  // The launcher's own executable, started again by a repair; tests point it at a stand-in.
  std::function<std::optional<std::string>()> launcherExecutable = executablePath;

  // ---- Lifecycle and window (app/app.cpp) ----
  void startup(ShellContext* context);
  void shutdown();
  Config GetConfig() const;
  void WindowMinimise();
  void WindowToggleMaximise();
  void WindowClose();
  // Emits an event through the shell; a no-op before startup.
  void emitEvent(const std::string& name, const Json& payload);

  // ---- Game directory (app/core/game_dir.cpp) ----
  std::string exeDir() const;
  std::string gameDir() const;
  bool isValidGameDir(const std::string& folder) const;
  bool hasRequiredGamePackages(const std::string& folder) const;
  Result<> requireGameReady() const;
  Result<> saveGameDir(const std::string& folder);
  std::string GetGameDir() const;
  bool IsGameReady() const;
  Result<> SetGameDir(const std::string& folder);
  Result<std::string> BrowseGameDir();

  // ---- Auto-detection (app/core/auto_detect.cpp) ----
  std::string AutoDetectGameDir();
  std::string autoDetectGameDir();
  std::vector<std::string> existingDrives() const;

  // ---- Desktop shortcut (app/core/desktop_shortcut.cpp) ----
  void ensureDesktopShortcut();

  // ---- Remote configuration (app/remote/) ----
  std::vector<std::string> getMirrorList() const;
  // The configured version-file keys and the serial memory in the launcher directory.
  VersionFileTrust versionFileTrust() const;
  Result<std::vector<PartitionInfo>> GetPartitions();
  Result<std::vector<PartitionInfo>> refreshRemotePartitions();
  Result<PartitionInfo> resolveRemotePartition(const std::string& id);

  // ---- Server address file (app/svraddr/) ----
  Result<> syncPartitionServerAddr(const PartitionInfo& partition);

  // ---- Updates (app/updates/) ----
  std::string GetVersion() const;
  Result<> updatePartition(const PartitionInfo& partition);
  void RepairUpdate();
  Result<std::string> DownloadClient();
  void checkLauncherUpdate();
  Result<> applyLauncherUpdate(const LauncherUpdateInfo& info);

  // ---- Game launching (app/launch/) ----
  std::vector<std::string> gameProcessNames(const std::vector<std::string>& extraNames);
  int countGameProcesses(const std::vector<std::string>& extraNames);
  int GetRunningGameCount();
  bool tryReserveGameSlot(const std::vector<std::string>& extraNames);
  void watchGameProcess(const ProcessHandle& process, const std::string& exeName);
  Result<> LaunchPartition(const PartitionInfo& partition);
  Result<> LaunchGameWithAutoLogin(const std::string& id, const std::string& account, const std::string& password);
  Result<> writeLoginToken(const std::string& account, const std::string& password);
};

// Decodes the embedded configuration document and creates the App.
std::unique_ptr<App> NewApp(std::string_view document);
