#include <cstdlib>

#include "platform/log.h"

// The XDG state home: where data that should outlive a restart but is not worth a backup goes.
std::filesystem::path logFolder() {
  const char* stateHome = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (stateHome && std::filesystem::path(stateHome).is_absolute()) {
    base = stateHome;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : ".") / ".local" / "state";
  }
  return base / "cangling-launcher";
}
