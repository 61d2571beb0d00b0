#include "embedded_proxy/proxy.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/proxy_headers.h"
#include "embedded_proxy/upstream.h"
#include "embedded_proxy/url_reference.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kEmbeddedPrefix = "/embedded";
// Enough of an untyped body to tell whether a browser would render it as HTML.
constexpr size_t kSniffBytes = 512;

void answerPlainError(PageResponse& response, std::string_view text) {
  response.status = 502;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = text;
  response.streamBody = nullptr;
}

void answerNotConfigured(const PageRequest&, PageResponse& response) {
  answerPlainError(response, "embedded website is not configured\n");
}

// What a query or form encoder leaves as it is; page addresses are matched in their encoded form too.
constexpr std::string_view kUnreserved = "-._~";

std::string joinQueries(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty()) return first + second;
  return first + "&" + second;
}

// Whether `text` holds `word`, ASCII letter case ignored; searched in place, since the text may be a
// large upload.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return !std::ranges::search(text, word, [&](char a, char b) { return lower(a) == lower(b); }).empty();
}

// Every occurrence of `from` replaced by `to`, letter case ignored in the match.
std::string replaceIgnoringCase(std::string_view text, std::string_view from, std::string_view to) {
  const std::string lowerText = toLowerAscii(text);
  const std::string lowerFrom = toLowerAscii(from);
  std::string out;
  size_t at = 0;
  for (size_t found; (found = lowerText.find(lowerFrom, at)) != std::string::npos; at = found + from.size()) {
    out.append(text.substr(at, found - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// The WHATWG MIME sniffing rule for HTML: what a browser renders as a page when no type is given.
bool looksLikeHTML(std::string_view start) {
  while (!start.empty() && std::string_view("\t\n\f\r ").find(start.front()) != std::string_view::npos) start.remove_prefix(1);
  if (start.starts_with("<!--")) return true;
  for (const std::string_view tag : {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
                                     "<a", "<style", "<title", "<b", "<body", "<br", "<p"}) {
    if (start.size() > tag.size() && equalsIgnoreCaseAscii(start.substr(0, tag.size()), tag) &&
        (start[tag.size()] == ' ' || start[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

enum class BodyKind { Html, Xhtml, Untyped, Other };

BodyKind bodyKind(const HeaderList& headers) {
  const std::string type = toLowerAscii(headerValue(headers, "Content-Type"));
  if (type.find("text/html") != std::string::npos) return BodyKind::Html;
  if (type.find("application/xhtml+xml") != std::string::npos) return BodyKind::Xhtml;
  if (trimSpace(type).empty()) return BodyKind::Untyped;
  return BodyKind::Other;
}

class EmbeddedProxy {
 public:
  EmbeddedProxy(EmbeddedTarget target, EmbeddedProxyLimits limits) : target_(std::move(target)), limits_(limits) {}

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

  // "/embedded" and "/embedded/" name the configured address; any other path names the website's
  // own path, with "/embedded" taken off in front.
  std::string websiteUrl(std::string_view rawPath, const std::string& requestQuery) const {
    std::string_view path = rawPath;
    if (path.starts_with(kEmbeddedPrefix)) path.remove_prefix(kEmbeddedPrefix.size());
    std::string websitePath;
    if (path.empty() || path == "/") {
      websitePath = target_.path.empty() ? "/" : target_.path;
    } else {
      websitePath = escapeRequestPath(path.starts_with('/') ? path : "/" + std::string(path));
    }
    const std::string query = joinQueries(target_.query, requestQuery);
    return target_.origin() + websitePath + (query.empty() ? "" : "?" + query);
  }

  // Where the page's own address (secret host included) stands in what the frame sends, the
  // website's address takes its place: it keeps other local programs out of the page server.
  class PageAddressMap {
   public:
    PageAddressMap(const EmbeddedProxy& proxy, std::string pageHost) : proxy_(proxy), pageHost_(std::move(pageHost)) {}

    bool carriesPageHost(std::string_view text) const { return !pageHost_.empty() && containsIgnoringCase(text, pageHost_); }

    // A URL of the frame: its document address becomes the website's; any other page URL (the
    // launcher page itself) has no website counterpart.
    std::optional<std::string> mapUrl(std::string_view url) const {
      const auto ref = parseUrlReference(trimSpace(url));
      if (!ref || !ref->hasAuthority || !equalsIgnoreCaseAscii(ref->host, pageHost_)) return std::nullopt;
      if (!ref->path.starts_with(kEmbeddedPrefix)) return std::nullopt;
      return proxy_.websiteUrl(ref->path, ref->query);
    }

    // Text of the frame's making (a query, a body of any type): page addresses written in it, plain
    // or percent-encoded, become the website's; the page's host name alone, in any other spelling
    // (JSON's escaped slashes), becomes the website's host.
    std::string mapText(std::string_view text) const {
      if (pageHost_.empty() || !mentionsPageHost(text)) return std::string(text);
      const std::string pageSpace = "http://" + pageHost_ + std::string(kEmbeddedPrefix);
      const std::string origin = proxy_.target_.origin();
      std::string out = replaceIgnoringCase(text, pageSpace, origin);
      out = replaceIgnoringCase(out, percentEncode(pageSpace, kUnreserved), percentEncode(origin, kUnreserved));
      out = replaceIgnoringCase(out, pageHost_, proxy_.target_.host);
      return replaceIgnoringCase(out, percentEncode(pageHost_, kUnreserved), percentEncode(proxy_.target_.host, kUnreserved));
    }

   private:
    // Whether the host's first label (the secret), which every encoding above leaves as it is, occurs
    // in `text`.
    bool mentionsPageHost(std::string_view text) const {
      return containsIgnoringCase(text, std::string_view(pageHost_).substr(0, pageHost_.find_first_of(".:")));
    }

    const EmbeddedProxy& proxy_;
    std::string pageHost_;
  };

  UpstreamRequest outgoingRequest(const PageRequest& request, bool sandboxed) const {
    const PageAddressMap pageAddresses(*this, headerValue(request.headers, "Host"));
    // Bodies of every type: a form, JSON, a beacon's text or a multipart form may all carry the
    // frame's own address, which scripts read from `location`.
    UpstreamRequest out{request.method, websiteUrl(request.rawPath, pageAddresses.mapText(request.query)), request.headers,
                        pageAddresses.mapText(request.body)};
    removeHopByHopHeaders(out.headers);
    // The client frames the body itself; the page's cookies are not the website's.
    for (const std::string_view name : {"Host", "Accept-Encoding", "Cookie", "Content-Length", "Expect"}) {
      removeHeader(out.headers, name);
    }
    if (const std::string referer = headerValue(out.headers, "Referer"); pageAddresses.carriesPageHost(referer)) {
      const auto mapped = pageAddresses.mapUrl(referer);
      removeHeader(out.headers, "Referer");
      if (mapped) out.headers.emplace_back("Referer", *mapped);
    }
    if (sandboxed || pageAddresses.carriesPageHost(headerValue(out.headers, "Origin"))) {
      setHeader(out.headers, "Origin", target_.origin());
    }
    std::erase_if(out.headers, [&](const auto& header) { return pageAddresses.carriesPageHost(header.second); });
    out.headers.emplace_back("Host", target_.host);
    return out;
  }

  void answerUnavailable(const PageRequest& request, PageResponse& response, std::string_view cause) const {
    logWarning("proxy", "{} {}: {}", request.method, request.rawPath, cause);
    answerPlainError(response, "embedded website is temporarily unavailable\n");
  }

  void forward(const PageRequest& request, PageResponse& response) {
    // Set when the request came from the sandboxed frame; its Origin is replaced below, so the
    // response steps read this instead.
    const bool sandboxed = headerValue(request.headers, "Origin") == "null";
    auto exchange = UpstreamExchange::start(client_, outgoingRequest(request, sandboxed), limits_.upstream);
    if (!exchange) {
      answerUnavailable(request, response, exchange.error().message);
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

    const BodyKind kind = bodyKind(headers);
    bool rewrite = kind == BodyKind::Html || kind == BodyKind::Xhtml;
    if (kind == BodyKind::Untyped) {
      const auto start = upstream->peekBody(kSniffBytes);
      if (!start) {
        answerUnavailable(request, response, start.error().message);
        return;
      }
      rewrite = looksLikeHTML(*start);
    }
    if (rewrite) {
      auto body = upstream->readBody(limits_.maxRewrittenBytes);
      auto html = body ? rewriteEmbeddedHTML(*body, target_) : std::unexpected(body.error());
      if (!html) {
        answerUnavailable(request, response, html.error().message);
        return;
      }
      // The rewriter writes HTML, whatever the page was sent as.
      if (kind == BodyKind::Untyped) setHeader(headers, "Content-Type", "text/html");
      if (kind == BodyKind::Xhtml) {
        setHeader(headers, "Content-Type",
                  replaceIgnoringCase(headerValue(headers, "Content-Type"), "application/xhtml+xml", "text/html"));
      }
      response.body = std::move(*html);
      setHeader(headers, "Content-Length", std::to_string(response.body.size()));
      return;
    }
    response.streamBody = [upstream, method = request.method, path = request.rawPath](const BodySink& sink) {
      const bool whole = upstream->streamBody(sink);
      if (!whole) logWarning("proxy", "{} {}: the body broke off: {}", method, path, upstream->failureCause());
      return whole;
    };
  }

  const EmbeddedTarget target_;
  const EmbeddedProxyLimits limits_;
  UpstreamClient client_;
};

}  // namespace

PageHandler newEmbeddedProxy(const std::string& embeddedUrl, EmbeddedProxyLimits limits) {
  const auto target = parseEmbeddedTarget(embeddedUrl);
  if (!target) return answerNotConfigured;
  auto proxy = std::make_shared<EmbeddedProxy>(*target, limits);
  return [proxy](const PageRequest& request, PageResponse& response) { proxy->serve(request, response); };
}
