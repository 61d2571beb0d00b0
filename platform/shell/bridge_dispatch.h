#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/shell/bridge.h"

// What the shell's script in the page's top frame posts, and how the bound calls it asks for run.

struct PageMessage {
  enum class Kind { Call, Drag, Storage };
  Kind kind = Kind::Call;
  std::string operation;  // Call: the bound operation's name
  Json args;              // Call: the arguments as the page passed them (an array)
  bool maximise = false;  // Drag: a double press toggles maximise instead of moving the window
  Json storage;           // Storage: the page's whole local storage, an object of texts
};

// Decodes a posted message. Anything malformed, and anything not signed with `token`, is refused.
Result<PageMessage> decodePageMessage(std::string_view text, std::string_view token);

// The reply the page's script turns into the call's outcome:
// {"ok":true,"value":<result>} or {"ok":false,"error":"<the error's text>"}.
std::string encodeCallReply(const Result<Json>& result);

// Runs the page's calls of bound operations, each on a thread of its own, so calls overlap; none
// runs before open() (the shell opens it once its start-up callback has returned).
class BridgeDispatcher {
 public:
  explicit BridgeDispatcher(const Bridge* bridge);

  void open();
  // Returns at once; `done` receives the encoded reply on the call's thread.
  void dispatch(std::string operation, Json args, std::function<void(std::string reply)> done);

 private:
  struct Gate {
    const Bridge* bridge = nullptr;
    std::mutex mu;
    std::condition_variable opened;
    bool isOpen = false;
  };
  std::shared_ptr<Gate> gate_;
};
