#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/embedded_files.h"
#include "platform/error.h"
#include "platform/shell/bridge.h"
#include "platform/shell/page_http.h"
#include "platform/shell/shell_context.h"

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  bool frameless = false;
  uint8_t backgroundRed = 0, backgroundGreen = 0, backgroundBlue = 0, backgroundAlpha = 255;
};

struct ShellOptions {
  WindowOptions window;
  std::vector<EmbeddedFile> pageFiles;  // served at "/", index.html for the root
  PageHandler fallback;                 // every request the files do not answer
  std::string websiteHost;              // the embedded website's host, as dialogs name it to the player
  const Bridge* bridge = nullptr;       // the operations the page may call
  std::function<void(ShellContext*)> onStartup;   // once, on a thread of its own, before the page's first call
  std::function<void(ShellContext*)> onShutdown;  // once, when the application ends
};

// Opens the window, loads the page and returns only when the application quits; an error when the
// shell cannot start (no display, for example).
Result<> runDesktopShell(const ShellOptions& options);
