#include "platform/desktop_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/desktop.h"
#include "platform/embedded_files.h"
#include "platform/files.h"

extern char** environ;

// The launcher's page carries the icon. Only the launcher executables link the page in, so the
// reference is weak: a program without it (a test, a tool) makes its shortcuts without an icon.
__attribute__((weak)) const std::vector<EmbeddedFile>& pageFiles();

namespace fs = std::filesystem;

namespace {

// Runs `program` (looked up in PATH) and returns its standard output; nothing when it cannot be
// started or does not exit with status 0.
std::optional<std::string> commandOutput(const char* program, const std::vector<const char*>& args) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// The launcher's icon as a file next to the executable ("<name>.ico"), written from the page's
// app.ico unless a file of that name is already there; "" when there is none.
std::string iconBesideExecutable(const std::string& workingFolder, const std::string& name) {
  const fs::path icon = fs::path(workingFolder) / (name + ".ico");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(icon, ec))) return icon.string();
  if (!pageFiles) return "";
  for (const EmbeddedFile& file : pageFiles()) {
    if (file.path == "app.ico") return writeFileAtomic(icon, file.data) ? icon.string() : "";
  }
  return "";
}

}  // namespace

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::optional<std::string> reportedDesktopFolder() { return commandOutput("xdg-user-dir", {"DESKTOP"}); }

std::string_view shortcutExtension() { return ".desktop"; }

std::string desktopEntryString(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && (i == 0 || i + 1 == value.size())) {
      out += "\\s";  // readers drop blanks at either end of a value
    } else {
      out += c;
    }
  }
  return out;
}

std::string desktopEntryExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";  // a single % would start a field code
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return desktopEntryString(quoted);
}

std::string desktopEntryText(const std::string& name, const std::string& executable, const std::string& workingFolder,
                             const std::string& iconPath) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + desktopEntryString(name) + "\n";
  text += "Exec=" + desktopEntryExecArgument(executable) + "\n";
  text += "Path=" + desktopEntryString(workingFolder) + "\n";
  if (!iconPath.empty()) text += "Icon=" + desktopEntryString(iconPath) + "\n";
  text += "Terminal=false\n";
  return text;
}

void createDesktopShortcut(const std::string& shortcutPath, const std::string& executable,
                           const std::string& workingFolder) {
  std::string name = fs::path(shortcutPath).filename().string();
  name.resize(name.size() - std::min(name.size(), shortcutExtension().size()));
  const std::string icon = iconBesideExecutable(workingFolder, name);
  // Executable, so that file managers offer to start it rather than open it as text.
  (void)writeFileAtomic(shortcutPath, desktopEntryText(name, executable, workingFolder, icon), 0755);
}
