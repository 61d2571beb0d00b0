#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP exchange between the page server and a handler (the embedded website proxy).

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PageRequest {
  std::string method;
  std::string path;   // decoded path, as the page server received it
  std::string query;  // raw query text without "?", possibly empty
  HeaderList headers; // in arrival order; names as sent
  std::string body;   // the whole body (bounded by the page server)
  std::string rawPath;  // the path as sent, percent escapes kept: what a proxy passes on
};

// Writes one piece of a streamed body; returns false when the client has gone away.
using BodySink = std::function<bool(std::string_view data)>;

struct PageResponse {
  int status = 200;
  HeaderList headers;
  // Either a whole body ...
  std::string body;
  // ... or, when set, a body of unknown length produced piece by piece: called once, it writes
  // through the sink until done and returns false when the body failed midway.
  std::function<bool(const BodySink& sink)> streamBody;
};

using PageHandler = std::function<void(const PageRequest& request, PageResponse& response)>;

// Case-insensitive header lookup: the first value, or "" when absent.
std::string headerValue(const HeaderList& headers, std::string_view name);
