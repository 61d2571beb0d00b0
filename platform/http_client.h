#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"

// HTTP client on libcurl. Every request uses a new handle; redirects are followed up to a bound.
struct HttpOptions {
  // Overall limit covering connecting, redirects and the whole body; zero means none.
  std::chrono::milliseconds timeout{0};
  long maxRedirects = 10;
  // Size of libcurl's receive buffer, which is also the most the body handler gets at once; zero
  // keeps libcurl's default.
  long receiveBufferSize = 0;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// GET with the whole body read into memory. Transport errors carry libcurl's text.
Result<HttpResponse> httpGet(const std::string& url, const HttpOptions& options);

struct HttpStreamHandler {
  // Called once before any body byte (or after the transfer when the body is empty), with the final
  // response's status and declared length (negative when none). Returning false stops the transfer.
  std::function<bool(long status, int64_t contentLength)> onResponse;
  // Called with every piece of the body. Returning false stops the transfer.
  std::function<bool(const char* data, size_t size)> onBody;
};

enum class StreamOutcome { Complete, StoppedByHandler };

// GET streaming the body to the handler. A transport error (including a body cut short) is an error;
// a stop requested by the handler is reported as StoppedByHandler, not as an error.
Result<StreamOutcome> httpGetStream(const std::string& url, const HttpOptions& options, const HttpStreamHandler& handler);
