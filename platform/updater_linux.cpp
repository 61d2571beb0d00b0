#include "platform/updater_linux.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/updater.h"

namespace fs = std::filesystem;

std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string updaterShellScriptText(pid_t pid, const std::string& stagingDir, const std::string& launcherDir,
                                   const std::string& packagePath, const std::string& executable,
                                   const std::string& scriptPath) {
  // Folders are created first and files then renamed one by one, so staged folders merge into
  // existing ones; mv -T never moves a file into a folder that stands where the file should go.
  return fmt::format(
      "#!/bin/sh\n"
      "pid={}\n"
      "staging={}\n"
      "target={}\n"
      "package={}\n"
      "launcher={}\n"
      "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.5; done\n"
      "installed=false\n"
      "if (cd -- \"$staging\" &&\n"
      "    find . -type d -exec sh -c 'for d do mkdir -p -- \"$0/$d\" || exit 1; done' \"$target\" {{}} + &&\n"
      "    find . ! -type d -exec sh -c 'for f do mv -f -T -- \"$f\" \"$0/$f\" || exit 1; done' \"$target\" {{}} +); then\n"
      "  installed=true\n"
      "fi\n"
      "rm -f -- \"$package\"\n"
      "rm -rf -- \"$staging\"\n"
      "if [ \"$installed\" = true ]; then\n"
      "  (cd -- \"$target\" && exec \"$launcher\" </dev/null >/dev/null 2>&1 &)\n"
      "fi\n"
      "rm -f -- {}\n",
      pid, shellQuoted(stagingDir), shellQuoted(launcherDir), shellQuoted(packagePath), shellQuoted(executable),
      shellQuoted(scriptPath));
}

std::string launcherStagingFolder(const std::string& launcherDir) {
  return (fs::path(launcherDir) / "_launcher_update_staging").string();
}

Result<> startLauncherUpdater(const std::string& executable, const std::string& packagePath,
                              const std::string& launcherDir) {
  const fs::path script = fs::path(launcherDir) / kUpdaterScriptName;
  const std::string text = updaterShellScriptText(getpid(), launcherStagingFolder(launcherDir), launcherDir,
                                                  packagePath, executable, script.string());
  if (auto written = writeFileAtomic(script, text, 0644); !written) return written;
  // A session of its own: the script outlives the launcher and whatever terminal started it.
  auto started = startProcess("/bin/sh", {script.string()}, launcherDir);
  if (!started) return std::unexpected(started.error());
  return {};
}
