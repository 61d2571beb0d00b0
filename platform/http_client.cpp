/*
 * Runs HTTP GETs through libcurl's easy interface. newHandle builds a fresh handle for each
 * request, and httpGetStream runs the transfer with writeToStream feeding a StreamState. That
 * state passes the status and length to the handler once, before the first body piece, and records
 * whether the handler asked to stop. httpGet is a handler that gathers status and body in memory.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

CurlHandle newHandle(const std::string& url, const HttpOptions& options) {
  // As a function-local static, curl_global_init runs once, on the first request, before any
  // handle is created.
  static CurlGlobal global;
  CurlHandle handle(curl_easy_init());
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  // Stops libcurl from using signals, for example for resolver timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, for the first URL and for every redirect, so a Location
  // header cannot switch to another scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options.receiveBufferSize > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options.receiveBufferSize);
  if (options.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  return handle;
}

Error transportError(CURLcode code, const char* detail, const std::string& url) {
  const std::string reason = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error{fmt::format("Get \"{}\": {}", url, reason)};
}

struct StreamState {
  CURL* handle;
  const HttpStreamHandler* handler;
  bool responded = false;
  bool stopped = false;

  bool respond() {
    responded = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (handler->onResponse && !handler->onResponse(status, length)) stopped = true;
    return !stopped;
  }
};

size_t writeToStream(char* data, size_t, size_t size, void* user) {
  auto* state = static_cast<StreamState*>(user);
  // The status and length are known by the first body piece. Returning CURL_WRITEFUNC_ERROR makes
  // libcurl abort the transfer.
  if (!state->responded && !state->respond()) return CURL_WRITEFUNC_ERROR;
  if (size > 0 && state->handler->onBody && !state->handler->onBody(data, size)) {
    state->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size;
}

}  // namespace

Result<StreamOutcome> httpGetStream(const std::string& url, const HttpOptions& options, const HttpStreamHandler& handler) {
  CurlHandle handle = newHandle(url, options);
  char detail[CURL_ERROR_SIZE] = {};
  StreamState state{handle.get(), &handler};
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, writeToStream);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &state);
  const CURLcode code = curl_easy_perform(handle.get());
  // This is checked before the curl code because a handler stop makes curl_easy_perform fail with
  // a write error. That failure must not be reported as a transport error.
  if (state.stopped) return StreamOutcome::StoppedByHandler;
  if (code != CURLE_OK) return std::unexpected(transportError(code, detail, url));
  // An empty body never calls writeToStream, so the handler hears about the response here, after a
  // successful transfer.
  if (!state.responded && !state.respond()) return StreamOutcome::StoppedByHandler;
  return StreamOutcome::Complete;
}

Result<HttpResponse> httpGet(const std::string& url, const HttpOptions& options) {
  HttpResponse response;
  HttpStreamHandler handler{
      [&](long status, int64_t) {
        response.status = status;
        return true;
      },
      [&](const char* data, size_t size) {
        response.body.append(data, size);
        return true;
      }};
  auto outcome = httpGetStream(url, options, handler);
  if (!outcome) return std::unexpected(outcome.error());
  return response;
}
