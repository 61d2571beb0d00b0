#pragma once
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/shell/page_http.h"

// The proxy's HTTP exchanges with the website, on libcurl. A redirect is never followed; a body the
// website content-coded is decoded, and its headers then describe the decoded body (no
// Content-Encoding, no Content-Length); cookies live in the client's jar.

// The website's cookies (RFC 6265: domain, path, expiry, secure flag, host-only), kept in memory for
// the life of the process and shared by all exchanges; also the pool of open connections.
class UpstreamClient {
 public:
  UpstreamClient();
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  struct State;

 private:
  friend class UpstreamExchange;
  std::shared_ptr<State> state_;
};

// Time limits of every exchange. The stall limit counts only silence: a slow body that keeps
// moving is never cut off.
struct UpstreamLimits {
  long connectTimeoutMs = 15'000;
  long stallTimeoutMs = 30'000;  // no byte in either direction for this long ends the exchange
};

struct UpstreamRequest {
  std::string method;
  std::string url;
  // Sent as given, plus the jar's Cookie header; the client adds no headers of its own but the
  // body's length.
  HeaderList headers;
  std::string body;
};

// One exchange: started, it has the response's status and headers; its body is then either read
// whole or streamed, without ever being held whole in the streaming case.
class UpstreamExchange {
 public:
  // Sends the request and waits for the response head. Fails when the website cannot be reached or
  // the exchange breaks before the head arrived.
  static Result<std::unique_ptr<UpstreamExchange>> start(UpstreamClient& client, UpstreamRequest request,
                                                         UpstreamLimits limits = {});
  ~UpstreamExchange();
  UpstreamExchange(const UpstreamExchange&) = delete;
  UpstreamExchange& operator=(const UpstreamExchange&) = delete;

  int status() const;
  const HeaderList& headers() const;

  // The first bytes of the body, at least `size` of them unless the body is shorter (it may be a
  // few more). They stay part of the body that readBody and streamBody give.
  Result<std::string_view> peekBody(size_t size);
  // The whole body; fails, without holding more than `maxBytes` of it, when it is longer.
  Result<std::string> readBody(size_t maxBytes);
  // Passes the body piece by piece; false when the body broke off or the sink refused a piece.
  bool streamBody(const BodySink& sink);
  // Why the last read or stream failed (empty when it did not).
  std::string failureCause() const;

  struct Transfer;

 private:
  explicit UpstreamExchange(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};
