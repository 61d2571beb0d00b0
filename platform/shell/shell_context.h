#pragma once
#include <string>

#include "platform/error.h"
#include "platform/json.h"

// What the application may ask of the desktop shell. Every method may be called from any thread.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Delivers the event to every listener of that name the page has now; nothing is queued or repeated.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Blocks until the player picks a folder (its full path) or cancels (""); an error when no dialog can be shown.
  virtual Result<std::string> openDirectoryDialog(const std::string& title) = 0;
  virtual void minimiseWindow() = 0;
  virtual void toggleMaximiseWindow() = 0;
  // Closes the window; the shell's run then returns.
  virtual void quit() = 0;
};
