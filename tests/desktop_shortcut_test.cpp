/*
 * Tests desktop-shortcut creation on both platforms. It covers the PowerShell text that makes a
 * Windows shortcut, the shortcut name taken from the executable's file name, escaping for
 * freedesktop .desktop entries, lookup of the Linux desktop folder, and App::ensureDesktopShortcut
 * end to end. DesktopEnvironment moves HOME into a temporary folder, drops XDG_CONFIG_HOME, and
 * restores these and PATH after each test. EnsureShortcutTest adds an App whose launcherExecutable
 * points at a program inside a folder whose name holds spaces, quotes, dollar signs, backticks and
 * a backslash. The last test starts the written entry with gio to prove a desktop reads it as
 * meant.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/core/desktop_shortcut.h"
#include "platform/desktop.h"
#include "platform/desktop_linux.h"
#include "platform/embedded_files.h"
#include "platform/files.h"
#include "platform/powershell_scripts.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

// This program carries a launcher page of its own, so that shortcuts get an icon as in the launcher.
const std::vector<EmbeddedFile>& pageFiles() {
  // The icon entry's bytes are what the creation test expects to find in the .ico written beside
  // the launcher.
  static const std::vector<EmbeddedFile> files = {{"index.html", "<!doctype html>"}, {"app.ico", "ICON-BYTES"}};
  return files;
}

namespace {

TEST(ShortcutScriptTest, SixLinesWithEveryPathQuotedForPowerShell) {
  // Inside PowerShell single-quoted strings each single quote is doubled, while backslashes,
  // spaces and non-ASCII characters are kept as they are.
  const std::string text = shortcutScriptText(R"(C:\Users\O'Neil\Desktop\苍翎 云阙.lnk)", R"(D:\游戏\O'Neil's\苍翎 云阙.exe)",
                                              R"(D:\游戏\O'Neil's)");
  EXPECT_EQ(text,
            "$ws = New-Object -ComObject WScript.Shell\n"
            "$sc = $ws.CreateShortcut('C:\\Users\\O''Neil\\Desktop\\苍翎 云阙.lnk')\n"
            "$sc.TargetPath = 'D:\\游戏\\O''Neil''s\\苍翎 云阙.exe'\n"
            "$sc.WorkingDirectory = 'D:\\游戏\\O''Neil''s'\n"
            "$sc.IconLocation = 'D:\\游戏\\O''Neil''s\\苍翎 云阙.exe,0'\n"
            "$sc.Save()");
  // The script file is the text prefixed with a UTF-8 byte-order mark, which lets PowerShell read
  // the non-ASCII paths as UTF-8.
  EXPECT_EQ(powerShellScriptFile(text), "\xEF\xBB\xBF" + text);
}

TEST(ShortcutNameTest, EverythingBeforeTheLastDot) {
  // Only the last dot splits. A name without a dot is kept whole, a trailing dot is dropped, and a
  // name that is only an extension gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"launcher.exe", "launcher"}, {"苍翎.v2.1.exe", "苍翎.v2.1"}, {"launcher", "launcher"}, {"launcher.", "launcher"}, {".exe", ""},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(shortcutBaseName(file), name) << file;
}

TEST(DesktopEntryTest, ValuesAreEscapedAndTheProgramQuoted) {
  // Leading and trailing spaces become \s and a backslash is doubled; inner spaces, tabs and
  // newlines are written as \s-free escapes \t and \n.
  EXPECT_EQ(desktopEntryString(R"( lead\tail )"), R"(\slead\\tail\s)");
  EXPECT_EQ(desktopEntryString("a b\tc\nd"), R"(a b\tc\nd)");
  const std::pair<const char*, const char*> programs[] = {
      {"/opt/苍翎 云阙/launcher", R"("/opt/苍翎 云阙/launcher")"},
      {R"(/a"b/$HOME/`id`/x\y)", R"("/a\\"b/\\$HOME/\\`id\\`/x\\\\y")"},
      {"/100%/O'Neil/%f", R"("/100%%/O'Neil/%%f")"},
  };
  for (const auto& [program, exec] : programs) EXPECT_EQ(desktopEntryExecArgument(program), exec) << program;
  EXPECT_EQ(desktopEntryText("苍翎", "/g/苍翎", "/g", "/g/苍翎.ico"),
            "[Desktop Entry]\nType=Application\nName=苍翎\nExec=\"/g/苍翎\"\nPath=/g\nIcon=/g/苍翎.ico\nTerminal=false\n");
  // With an empty icon path the Icon line is left out entirely.
  EXPECT_EQ(desktopEntryText("x", "/g/x", "/g", ""), "[Desktop Entry]\nType=Application\nName=x\nExec=\"/g/x\"\nPath=/g\nTerminal=false\n");
}

// Points HOME, XDG_CONFIG_HOME and PATH at a temporary home for one test, and restores them after.
class DesktopEnvironment : public testing::Test {
 protected:
  DesktopEnvironment() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "PATH"}) {
      const char* value = std::getenv(name);
      // Unset variables are saved as nullopt, so the destructor can unset them again rather than
      // set them to empty.
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", home().c_str(), 1);
    // With XDG_CONFIG_HOME unset, xdg-user-dir reads ~/.config/user-dirs.dirs from the temporary
    // home. PATH is only saved here because one test changes it.
    unsetenv("XDG_CONFIG_HOME");
  }
  ~DesktopEnvironment() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  std::string home() const { return (root.path() / "home").string(); }
  // Tells xdg-user-dir where the desktop is.
  void configureXdgDesktop(const std::string& folder) const {
    // The folder is written as given, so a $HOME inside it is left for xdg-user-dir to expand.
    root.write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + folder + "\"\n");
  }

  TempDir root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(DesktopEnvironment, DesktopFolderComesFromXdgThenFromTheHomeFolder) {
  ASSERT_EQ(std::system("command -v xdg-user-dir >/dev/null"), 0) << "xdg-user-dirs is not installed";
  fs::create_directories(home());
  // Resolution order: the folder xdg-user-dir reports if it exists, else ~/Desktop if it exists,
  // else empty.
  EXPECT_EQ(resolveDesktopDir(), "") << "neither the reported folder nor ~/Desktop exists";

  fs::create_directories(home() + "/Desktop");
  EXPECT_EQ(resolveDesktopDir(), home() + "/Desktop");

  configureXdgDesktop("$HOME/桌面 O'Neil");
  EXPECT_EQ(resolveDesktopDir(), home() + "/Desktop") << "a reported folder that does not exist is not used";
  fs::create_directories(home() + "/桌面 O'Neil");
  EXPECT_EQ(resolveDesktopDir(), home() + "/桌面 O'Neil");

  // Pointing PATH at a folder that does not exist hides xdg-user-dir, so only the ~/Desktop
  // fallback remains.
  setenv("PATH", (root.path() / "empty").c_str(), 1);
  EXPECT_EQ(resolveDesktopDir(), home() + "/Desktop") << "without xdg-user-dir";
  // With HOME empty, even the fallback cannot be formed.
  setenv("HOME", "", 1);
  EXPECT_EQ(resolveDesktopDir(), "");
}

class EnsureShortcutTest : public DesktopEnvironment {
 protected:
  // "{}" gives the default configuration, and the Desktop folder is made so resolution finds it.
  // The launcher path is replaced so the App uses the test's executable.
  EnsureShortcutTest() : app(NewApp("{}")) {
    fs::create_directories(home() + "/Desktop");
    app->launcherExecutable = [this] { return std::optional<std::string>(launcher()); };
  }

  std::string launcherFolder() const { return (root.path() / R"(游戏 "O'Neil" $x `y` a\$b)").string(); }
  std::string launcher() const { return launcherFolder() + "/苍翎.v2.exe"; }
  // The entry is named after the launcher file without its last extension, so "苍翎.v2.exe" gives
  // "苍翎.v2".
  std::string shortcut() const { return home() + "/Desktop/苍翎.v2.desktop"; }

  std::unique_ptr<App> app;
};

TEST_F(EnsureShortcutTest, CreatesAnExecutableEntryThatStartsTheLauncherInItsFolder) {
  // A stand-in launcher that notes the folder it was started in (by a rename, so it is never read half-written).
  const fs::path marker = root.path() / "started";
  // root.write takes a path relative to the root, hence the relative launcher path.
  root.write(fs::relative(launcher(), root.path()).string(), "#!/bin/sh\npwd > '" + marker.string() + ".part' && mv '" + marker.string() + ".part' '" + marker.string() + "'\n");
  // Makes the script executable so gio can start it.
  fs::permissions(launcher(), fs::perms::owner_all);

  app->ensureDesktopShortcut();

  const std::string icon = launcherFolder() + "/苍翎.v2.ico";
  auto entry = readWholeFile(shortcut());
  ASSERT_TRUE(entry) << entry.error().error.message;
  EXPECT_EQ(*entry, desktopEntryText("苍翎.v2", launcher(), launcherFolder(), icon));
  struct stat info {};
  ASSERT_EQ(stat(shortcut().c_str(), &info), 0);
  // The entry is written with mode 0755, executable by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(readWholeFile(icon).value_or(""), "ICON-BYTES");
  // A single file in Desktop shows the write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home() + "/Desktop"), fs::directory_iterator()), 1) << "no temporary file left";

  // A desktop reads the entry back: GLib's launcher must start the right program in the right folder.
  auto gio = startProcess("/usr/bin/gio", {"launch", shortcut()}, root.str());
  ASSERT_TRUE(gio) << gio.error().message;
  EXPECT_EQ(waitProcess(*gio), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The script's pwd output must be the launcher folder, which shows the entry's Path line was
  // honoured.
  EXPECT_EQ(readWholeFile(marker).value_or("<not started>"), launcherFolder() + "\n");
}

TEST_F(EnsureShortcutTest, AnExistingEntryOfThatNameStaysUntouched) {
  const std::string mine = "[Desktop Entry]\nExec=/somewhere/else\n";
  root.write("home/Desktop/苍翎.v2.desktop", mine);
  app->ensureDesktopShortcut();
  EXPECT_EQ(readWholeFile(shortcut()).value_or(""), mine);
  // When an entry of that name already exists, creation stops before the icon is written too.
  EXPECT_FALSE(fs::exists(launcherFolder() + "/苍翎.v2.ico")) << "nothing is written when the shortcut exists";
}

TEST_F(EnsureShortcutTest, FailuresAreSilent) {
  // With no known launcher path, nothing is created.
  app->launcherExecutable = [] { return std::optional<std::string>(); };
  app->ensureDesktopShortcut();
  EXPECT_FALSE(fs::exists(shortcut()));

  // The launcher folder is missing, so no icon can be written: the entry is made without one.
  app->launcherExecutable = [this] { return std::optional<std::string>(launcher()); };
  app->ensureDesktopShortcut();
  EXPECT_EQ(readWholeFile(shortcut()).value_or(""), desktopEntryText("苍翎.v2", launcher(), launcherFolder(), ""));

  fs::remove(shortcut());
  fs::remove_all(home() + "/Desktop");
  app->ensureDesktopShortcut();
  // Without a desktop folder nothing is written, and the folder is not created.
  EXPECT_FALSE(fs::exists(home() + "/Desktop"));
}

}  // namespace
