#include "embedded_proxy/proxy.h"

#include <memory>

#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/proxy_headers.h"
#include "embedded_proxy/upstream.h"
#include "embedded_proxy/url_reference.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kEmbeddedPrefix = "/embedded";

void answerPlainError(PageResponse& response, std::string_view text) {
  response.status = 502;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = text;
  response.streamBody = nullptr;
}

void answerNotConfigured(const PageRequest&, PageResponse& response) {
  answerPlainError(response, "embedded website is not configured\n");
}

void answerUnavailable(PageResponse& response) { answerPlainError(response, "embedded website is temporarily unavailable\n"); }

bool isPathByte(unsigned char c) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/%";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// The path goes to the website as the page sent it: its escapes stay (an escaped "/" or "=" is not
// the plain one), and only bytes that may not stand in a request target get escaped.
std::string escapePath(std::string_view rawPath) {
  std::string out;
  for (const char c : rawPath) {
    const auto byte = static_cast<unsigned char>(c);
    if (isPathByte(byte)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// Exactly one slash between the two halves.
std::string joinPaths(std::string_view base, std::string_view path) {
  const bool baseSlash = base.ends_with('/');
  const bool pathSlash = path.starts_with('/');
  if (baseSlash && pathSlash) return std::string(base) + std::string(path.substr(1));
  if (!baseSlash && !pathSlash) return std::string(base) + "/" + std::string(path);
  return std::string(base) + std::string(path);
}

std::string joinQueries(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty()) return first + second;
  return first + "&" + second;
}

class EmbeddedProxy {
 public:
  explicit EmbeddedProxy(EmbeddedTarget target) : target_(std::move(target)) {}

  void serve(const PageRequest& request, PageResponse& response) {
    if (request.method == "OPTIONS" && headerValue(request.headers, "Origin") == "null" &&
        !headerValue(request.headers, "Access-Control-Request-Method").empty()) {
      answerPreflight(request, response);
      return;
    }
    forward(request, response);
  }

 private:
  // The sandboxed frame's pre-flight is answered here: the website never learns of it.
  static void answerPreflight(const PageRequest& request, PageResponse& response) {
    response.status = 204;
    allowSandboxedResponse(response.headers);
    setHeader(response.headers, "Access-Control-Allow-Methods", headerValue(request.headers, "Access-Control-Request-Method"));
    const std::string allowHeaders = headerValue(request.headers, "Access-Control-Request-Headers");
    if (!allowHeaders.empty()) setHeader(response.headers, "Access-Control-Allow-Headers", allowHeaders);
  }

  std::string outgoingUrl(const PageRequest& request) const {
    std::string_view path = request.rawPath;
    if (path.size() >= kEmbeddedPrefix.size() && path.starts_with(kEmbeddedPrefix)) path.remove_prefix(kEmbeddedPrefix.size());
    const std::string escaped = path.empty() ? "/" : escapePath(path);
    const std::string query = joinQueries(target_.query, request.query);
    return target_.scheme + "://" + target_.host + joinPaths(target_.path, escaped) + (query.empty() ? "" : "?" + query);
  }

  UpstreamRequest outgoingRequest(const PageRequest& request, bool sandboxed) const {
    UpstreamRequest out{request.method, outgoingUrl(request), request.headers, request.body};
    removeHopByHopHeaders(out.headers);
    // The client frames the body itself; the page's cookies are not the website's.
    for (const std::string_view name : {"Host", "Accept-Encoding", "Cookie", "Content-Length", "Expect"}) {
      removeHeader(out.headers, name);
    }
    if (sandboxed) setHeader(out.headers, "Origin", target_.origin());
    out.headers.emplace_back("Host", target_.host);
    return out;
  }

  void forward(const PageRequest& request, PageResponse& response) {
    // Set when the request came from the sandboxed frame; its Origin is replaced below, so the
    // response steps read this instead.
    const bool sandboxed = headerValue(request.headers, "Origin") == "null";
    auto exchange = UpstreamExchange::start(client_, outgoingRequest(request, sandboxed));
    if (!exchange) {
      answerUnavailable(response);
      return;
    }
    std::shared_ptr<UpstreamExchange> upstream = std::move(*exchange);
    response.status = upstream->status();
    response.headers = upstream->headers();
    HeaderList& headers = response.headers;
    removeHopByHopHeaders(headers);
    if (sandboxed) allowSandboxedResponse(headers);
    removeHeader(headers, "Set-Cookie");  // the client's jar took them
    removeHeader(headers, "X-Frame-Options");
    removeCSPDirective(headers, "Content-Security-Policy", "frame-ancestors");
    removeCSPDirective(headers, "Content-Security-Policy-Report-Only", "frame-ancestors");
    if (const std::string location = headerValue(headers, "Location"); !location.empty()) {
      setHeader(headers, "Location", rewriteEmbeddedReference(location, target_));
    }

    if (toLowerAscii(headerValue(headers, "Content-Type")).find("text/html") != std::string::npos) {
      auto body = upstream->readBody();
      auto html = body ? rewriteEmbeddedHTML(*body, target_) : std::unexpected(body.error());
      if (!html) {
        answerUnavailable(response);
        return;
      }
      response.body = std::move(*html);
      setHeader(headers, "Content-Length", std::to_string(response.body.size()));
      return;
    }
    response.streamBody = [upstream](const BodySink& sink) { return upstream->streamBody(sink); };
  }

  const EmbeddedTarget target_;
  UpstreamClient client_;
};

}  // namespace

PageHandler newEmbeddedProxy(const std::string& embeddedUrl) {
  const auto target = parseEmbeddedTarget(embeddedUrl);
  if (!target) return answerNotConfigured;
  auto proxy = std::make_shared<EmbeddedProxy>(*target);
  return [proxy](const PageRequest& request, PageResponse& response) { proxy->serve(request, response); };
}
