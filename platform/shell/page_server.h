#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded_files.h"
#include "platform/error.h"
#include "platform/shell/page_http.h"

// The HTTP server that carries the launcher page to the web view. GET requests for the page's own
// files are answered from the embedded files ("/" gives index.html), except a frame's navigation;
// every other request goes to the fallback handler. It listens on loopback only and answers only requests addressed to its secret
// host name, so a web page in the player's browser, another local user or a rebinding DNS name cannot
// reach the handler (and the website session behind it).
struct PageServerLimits {
  size_t maxHeadBytes = 64 * 1024;          // request line and header fields together
  size_t maxBodyBytes = 64 * 1024 * 1024;   // a request body, after any chunked framing
  int headDeadlineMs = 15'000;              // from a request's first byte to the end of its head
  // Open connections, each with its thread. Beyond it a new connection takes the place of the one
  // that has waited longest for a request (idle ones first); when every connection is being
  // answered, new ones wait in the listening queue.
  size_t maxConnections = 256;
};

class PageServer {
 public:
  // Listens on 127.0.0.1 and ::1 (when the host has IPv6) at one ephemeral port, under a host name
  // made of 128 fresh random bits.
  static Result<std::unique_ptr<PageServer>> start(std::vector<EmbeddedFile> files, PageHandler fallback,
                                                   PageServerLimits limits = {});
  // Stops listening and ends the open connections; handlers still running finish on their own.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  // "<secret>.localhost:<port>", the one Host header the server answers.
  const std::string& host() const;
  // "http://<secret>.localhost:<port>"
  std::string origin() const { return "http://" + host(); }

  struct State;

 private:
  PageServer() = default;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// The Content-Type a page file is served with, chosen by its extension.
std::string_view pageContentType(std::string_view path);
