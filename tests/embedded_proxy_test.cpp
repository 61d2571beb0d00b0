#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "embedded_proxy/proxy.h"
#include "embedded_proxy/proxy_headers.h"
#include "platform/text.h"
#include "support/test_http_server.h"

namespace {

// What the website received.
struct Received {
  std::string method;
  std::string target;  // raw request target
  std::multimap<std::string, std::string, httplib::detail::ci> headers;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

class Website {
 public:
  Website() {
    server.server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard guard(mu_);
      received_.push_back({req.method, req.target, {req.headers.begin(), req.headers.end()}});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  std::vector<Received> received() {
    std::lock_guard guard(mu_);
    return received_;
  }
  Received last() {
    auto all = received();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Received{} : all.back();
  }

  TestHttpServer server;

 private:
  std::mutex mu_;
  std::vector<Received> received_;
};

// A request as the page server hands it over: `rawPath` as sent, `path` its decoded form.
PageRequest request(std::string method, std::string rawPath, HeaderList headers = {}, std::string query = "", std::string body = "") {
  std::string path;
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] == '%' && i + 2 < rawPath.size() && std::isxdigit(static_cast<unsigned char>(rawPath[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rawPath[i + 2]))) {
      path += static_cast<char>(std::stoi(rawPath.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += rawPath[i];
    }
  }
  return PageRequest{std::move(method), std::move(path), std::move(query), std::move(headers), std::move(body), std::move(rawPath)};
}

// Calls the handler and collects a streamed body.
PageResponse serve(const PageHandler& handler, const PageRequest& req, std::string* streamed = nullptr) {
  PageResponse response;
  handler(req, response);
  if (response.streamBody) {
    std::string body;
    EXPECT_TRUE(response.streamBody([&](std::string_view piece) {
      body += piece;
      return true;
    }));
    if (streamed) *streamed = body;
  }
  return response;
}

void expectPlainError(const PageResponse& response, const std::string& body) {
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(response.body, body);
  EXPECT_FALSE(response.streamBody);
}

TEST(EmbeddedProxyTest, UnusableAddressGivesNotConfiguredHandler) {
  for (const char* address : {"", "   ", "not a url", "www.example.com/", "ftp://www.example.com/", "http:///x", "http://:80/",
                              "http://h:port/", "mailto:gm@example.com", "/embedded/"}) {
    SCOPED_TRACE(address);
    const PageHandler handler = newEmbeddedProxy(address);
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
      expectPlainError(serve(handler, request(method, "/embedded/", {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}})),
                       "embedded website is not configured\n");
    }
  }
}

struct PathCase {
  const char* targetPath;  // appended to the website's address
  const char* path;
  const char* query;
  const char* expectedTarget;
};

class ProxyPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ProxyPathTest, JoinsTargetAndRequest) {
  const auto& c = GetParam();
  Website site;
  site.server.server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url(c.targetPath));
  std::string body;
  const PageResponse response = serve(handler, request("GET", c.path, {}, c.query), &body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(site.last().target, c.expectedTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProxyPathTest,
    testing::Values(PathCase{"/", "/embedded/", "", "/"}, PathCase{"", "/embedded", "", "/"},
                    PathCase{"/site/", "/embedded/", "", "/site/"}, PathCase{"/site/", "/embedded", "", "/site/"},
                    PathCase{"/site", "/embeddedx", "", "/site/x"}, PathCase{"/site/", "/embeddedx", "", "/site/x"},
                    PathCase{"/site/", "/embedded/news/a.html", "p=2", "/site/news/a.html?p=2"},
                    PathCase{"/site/?lang=zh", "/embedded/a", "p=2", "/site/a?lang=zh&p=2"},
                    PathCase{"/site/?lang=zh", "/embedded/a", "", "/site/a?lang=zh"},
                    PathCase{"/", "/api/list", "", "/api/list"},  // outside the space: forwarded as it is
                    PathCase{"/", "/embe", "", "/embe"},
                    PathCase{"/", "/embedded/%E6%96%B0%E9%97%BB%20100%25.html", "", "/%E6%96%B0%E9%97%BB%20100%25.html"},
                    // Escapes go on as sent: an escaped "/" or "=" is not the plain one, "%2e%2e" no parent.
                    PathCase{"/site/", "/embedded/a%2Fb%3Dc/%2e%2e/d", "", "/site/a%2Fb%3Dc/%2e%2e/d"},
                    PathCase{"/", "/embedded/新闻 \"x\"", "", "/%E6%96%B0%E9%97%BB%20%22x%22"}));

TEST(EmbeddedProxyTest, RequestStepsRewriteHeaders) {
  Website site;
  std::string body;  // the pre-routing record comes before the body is read
  site.server.server.Post("/api/login", [&body](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.set_content("{}", "application/json");
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));
  serve(handler, request("POST", "/embedded/api/login",
                         {{"Origin", "null"},
                          {"Host", "secret.localhost:1234"},
                          {"Accept-Encoding", "gzip, br"},
                          {"Cookie", "page=launcher"},
                          {"Content-Type", "application/x-www-form-urlencoded"},
                          {"Content-Length", "15"},
                          {"Connection", "keep-alive, X-Hop"},
                          {"X-Hop", "1"},
                          {"Keep-Alive", "timeout=5"},
                          {"Upgrade", "websocket"},
                          {"X-Requested-With", "XMLHttpRequest"},
                          {"User-Agent", "launcher-view"}},
                         "", "user=a&pass=b%3"));
  const Received got = site.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.header("Origin"), site.server.url());
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(site.server.port()));
  EXPECT_EQ(got.header("Accept-Encoding"), "<absent>");
  EXPECT_EQ(got.header("Cookie"), "<absent>");
  EXPECT_EQ(got.header("X-Hop"), "<absent>");
  EXPECT_EQ(got.header("Keep-Alive"), "<absent>");
  EXPECT_EQ(got.header("Upgrade"), "<absent>");
  EXPECT_EQ(got.header("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(got.header("User-Agent"), "launcher-view");
  EXPECT_EQ(got.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got.header("Content-Length"), "15");
  EXPECT_EQ(body, "user=a&pass=b%3");
}

TEST(EmbeddedProxyTest, PreflightFromSandboxIsAnsweredLocally) {
  Website site;
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));
  const PageResponse response = serve(handler, request("OPTIONS", "/embedded/api/score",
                                                       {{"Origin", "null"},
                                                        {"Access-Control-Request-Method", "PUT"},
                                                        {"Access-Control-Request-Headers", "content-type,x-token"}}));
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.streamBody);
  EXPECT_EQ(headerValues(response.headers, "Access-Control-Allow-Origin"), std::vector<std::string>{"null"});
  EXPECT_EQ(headerValue(response.headers, "Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(headerValue(response.headers, "Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(headerValue(response.headers, "Access-Control-Allow-Headers"), "content-type,x-token");
  EXPECT_EQ(headerValue(response.headers, "Vary"), "Origin");
  EXPECT_TRUE(site.received().empty());

  const PageResponse noHeaders =
      serve(handler, request("OPTIONS", "/embedded/x", {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}}));
  EXPECT_TRUE(headerValues(noHeaders.headers, "Access-Control-Allow-Headers").empty());
  EXPECT_TRUE(site.received().empty());
}

TEST(EmbeddedProxyTest, OptionsWithoutRequestMethodIsForwardedAndGranted) {
  Website site;
  site.server.server.Options("/embedded-api", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Allow", "GET, OPTIONS");
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));
  const PageResponse response = serve(handler, request("OPTIONS", "/embedded/embedded-api", {{"Origin", "null"}}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(site.last().method, "OPTIONS");
  EXPECT_EQ(site.last().header("Origin"), site.server.url());
  EXPECT_EQ(headerValue(response.headers, "Allow"), "GET, OPTIONS");
  EXPECT_EQ(headerValue(response.headers, "Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(headerValue(response.headers, "Access-Control-Allow-Credentials"), "true");
}

TEST(EmbeddedProxyTest, CorsGrantOnlyForTheSandboxedOrigin) {
  Website site;
  site.server.server.Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Credentials", "false");
    res.set_header("Vary", "Accept-Encoding");
    res.set_content(R"({"name":"玩家"})", "application/json");
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));

  std::string body;
  const PageResponse granted = serve(handler, request("GET", "/embedded/api/me", {{"Origin", "null"}}), &body);
  EXPECT_EQ(body, R"({"name":"玩家"})");
  EXPECT_EQ(headerValues(granted.headers, "Access-Control-Allow-Origin"), std::vector<std::string>{"null"});
  EXPECT_EQ(headerValues(granted.headers, "Access-Control-Allow-Credentials"), std::vector<std::string>{"true"});
  EXPECT_EQ(headerValues(granted.headers, "Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));

  const PageResponse other = serve(handler, request("GET", "/embedded/api/me", {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(site.last().header("Origin"), "http://evil.example");
  EXPECT_EQ(headerValues(other.headers, "Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(headerValues(other.headers, "Access-Control-Allow-Credentials"), std::vector<std::string>{"false"});
  EXPECT_EQ(headerValues(other.headers, "Vary"), std::vector<std::string>{"Accept-Encoding"});
}

std::set<std::string> cookiePairs(const std::string& header) {
  std::set<std::string> pairs;
  std::stringstream in(header);
  for (std::string pair; std::getline(in, pair, ';');) pairs.insert(trimSpace(pair));
  return pairs;
}

TEST(EmbeddedProxyTest, CookiesStayInTheJarAndGoBackToMatchingPaths) {
  Website site;
  site.server.server.Post("/login", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/account/home");
    res.headers.emplace("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
    res.headers.emplace("Set-Cookie", "pref=dark; Path=/account");
    res.headers.emplace("Set-Cookie", "gone=1; Path=/; Max-Age=0");
    res.headers.emplace("Set-Cookie", "stale=1; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT");
    res.headers.emplace("Set-Cookie", "foreign=1; Path=/; Domain=other.example");
  });
  site.server.server.Get("/logout", [](const httplib::Request&, httplib::Response& res) {
    res.headers.emplace("Set-Cookie", "sid=; Path=/; Max-Age=0");
  });
  site.server.server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));

  const PageResponse login = serve(handler, request("POST", "/embedded/login", {{"Origin", "null"}}, "", "u=1"));
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(headerValue(login.headers, "Location"), "/embedded/account/home");
  EXPECT_TRUE(headerValues(login.headers, "Set-Cookie").empty());

  serve(handler, request("GET", "/embedded/news", {{"Cookie", "launcher=page"}}));
  EXPECT_EQ(cookiePairs(site.last().header("Cookie")), std::set<std::string>{"sid=abc123"});
  // A document of another frame sends it as well: the jar belongs to the proxy, not to a frame.
  serve(handler, request("GET", "/embedded/account/home"));
  EXPECT_EQ(cookiePairs(site.last().header("Cookie")), (std::set<std::string>{"sid=abc123", "pref=dark"}));

  // A later Max-Age=0 removes the cookie; a handler built anew starts with an empty jar.
  serve(handler, request("GET", "/embedded/logout"));
  serve(handler, request("GET", "/embedded/account/home"));
  EXPECT_EQ(cookiePairs(site.last().header("Cookie")), std::set<std::string>{"pref=dark"});
  serve(newEmbeddedProxy(site.server.url("/")), request("GET", "/embedded/account/home"));
  EXPECT_EQ(site.last().header("Cookie"), "<absent>");
}

TEST(EmbeddedProxyTest, JarIsSafeUnderConcurrentRequests) {
  Website site;
  site.server.server.Get("/set", [](const httplib::Request& req, httplib::Response& res) {
    res.headers.emplace("Set-Cookie", req.get_param_value("n") + "=1; Path=/");
    res.set_content("set", "text/plain");
  });
  site.server.server.Get("/all", [](const httplib::Request&, httplib::Response& res) { res.set_content("all", "text/plain"); });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) serve(handler, request("GET", "/embedded/set", {}, "n=c" + std::to_string(t * 10 + i)));
    });
  }
  for (auto& thread : threads) thread.join();
  serve(handler, request("GET", "/embedded/all"));
  EXPECT_EQ(cookiePairs(site.last().header("Cookie")).size(), 80u);
}

TEST(EmbeddedProxyTest, ResponseStepsDropFramingRestrictionsAndMapRedirects) {
  Website site;
  site.server.server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Frame-Options", "DENY");
    res.headers.emplace("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    res.headers.emplace("Content-Security-Policy", "FRAME-ANCESTORS 'self'");
    res.headers.emplace("Content-Security-Policy-Report-Only", "frame-ancestors 'self'; img-src *");
    res.set_content("p", "text/plain");
  });
  site.server.server.Get("/redirect", [&site](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    const std::string to = req.get_param_value("to");
    res.set_header("Location", to == "self" ? site.server.url("/login?next=%2F") : to);
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));

  const PageResponse page = serve(handler, request("GET", "/embedded/page"));
  EXPECT_TRUE(headerValues(page.headers, "X-Frame-Options").empty());
  EXPECT_EQ(headerValues(page.headers, "Content-Security-Policy"), std::vector<std::string>{"default-src 'self'"});
  EXPECT_EQ(headerValues(page.headers, "Content-Security-Policy-Report-Only"), std::vector<std::string>{"img-src *"});

  for (const auto& [to, expected] : std::vector<std::pair<std::string, std::string>>{
           {"self", "/embedded/login?next=%2F"},
           {"/account", "/embedded/account"},
           {"http://other.example/x", "http://other.example/x"},
           {"next.html", "next.html"}}) {
    SCOPED_TRACE(to);
    const PageResponse redirect = serve(handler, request("GET", "/embedded/redirect", {}, "to=" + to));
    EXPECT_EQ(redirect.status, 302);  // passed on, never followed
    EXPECT_EQ(headerValues(redirect.headers, "Location"), std::vector<std::string>{expected});
  }
}

struct CspCase {
  std::vector<std::string> values;
  std::vector<std::string> expected;
};

TEST(RemoveCspDirectiveTest, RemovesDirectiveFromEveryValue) {
  const std::vector<CspCase> cases = {
      {{}, {}},
      {{"default-src 'self'; frame-ancestors 'none'"}, {"default-src 'self'"}},
      {{"frame-ancestors 'self'"}, {}},
      {{"FRAME-ANCESTORS 'self'; script-src 'self'"}, {"script-src 'self'"}},
      {{"frame-ancestors-x 'self'"}, {"frame-ancestors-x 'self'"}},
      {{"img-src *;;  script-src 'self' ;"}, {"img-src *; script-src 'self'"}},
      {{"frame-ancestors", "img-src *", " ; ", "frame-ancestors a; img-src b"}, {"img-src *", "img-src b"}},
      {{"\tframe-ancestors\t'none' ; default-src *"}, {"default-src *"}},
  };
  for (const auto& c : cases) {
    HeaderList headers{{"X-Other", "1"}};
    for (const auto& value : c.values) headers.emplace_back("content-security-policy", value);
    removeCSPDirective(headers, "Content-Security-Policy", "frame-ancestors");
    EXPECT_EQ(headerValues(headers, "Content-Security-Policy"), c.expected);
    EXPECT_EQ(headerValue(headers, "X-Other"), "1");
  }
}

TEST(EmbeddedProxyTest, HtmlBodiesAreRewrittenOthersPassUnchanged) {
  Website site;
  const std::string gbkPage = "<html><head><title>\xD6\xD0\xCE\xC4</title></head><body><a href=\"/news\">\xD0\xC2</a></body></html>";
  const std::string xhtml = R"(<html xmlns="http://www.w3.org/1999/xhtml"><body><a href="/news">n</a></body></html>)";
  site.server.server.Get("/gbk", [&](const httplib::Request&, httplib::Response& res) { res.set_content(gbkPage, "Text/HTML; charset=GBK"); });
  site.server.server.Get("/xhtml", [&](const httplib::Request&, httplib::Response& res) { res.set_content(xhtml, "application/xhtml+xml"); });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));

  const PageResponse html = serve(handler, request("GET", "/embedded/gbk"));
  const std::string expected =
      "<html><head><base href=\"/embedded/\"><title>\xD6\xD0\xCE\xC4</title></head><body><a href=\"/embedded/news\">\xD0\xC2</a></body></html>";
  EXPECT_FALSE(html.streamBody);
  EXPECT_EQ(html.body, expected);
  EXPECT_EQ(headerValues(html.headers, "Content-Length"), std::vector<std::string>{std::to_string(expected.size())});
  EXPECT_EQ(headerValue(html.headers, "Content-Type"), "Text/HTML; charset=GBK");

  std::string body;
  const PageResponse other = serve(handler, request("GET", "/embedded/xhtml"), &body);
  EXPECT_TRUE(other.body.empty());
  EXPECT_EQ(body, xhtml);
}

TEST(EmbeddedProxyTest, BodiesCodedUnaskedReachThePageDecoded) {
  // gzip of R"(<!DOCTYPE html><a href="/x">coded</a>)" and of "binary \0\1 body".
  const std::string codedHtml(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x51\x74\xf1\x77\x0e\x89\x0c\x70\x55\xc8\x28\xc9\xcd\xb1\xb3\x49\x54"
      "\xc8\x28\x4a\x4d\xb3\x55\xd2\xaf\x50\xb2\x4b\xce\x4f\x49\x4d\xb1\xd1\x4f\xb4\x03\x00\xbb\x0c\x06\xc2\x25\x00\x00\x00",
      57);
  const std::string codedBinary(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xca\xcc\x4b\x2c\xaa\x54\x60\x60\x54\x48\xca\x4f\xa9\x04\x00\x69\x7e"
      "\xec\xc2\x0e\x00\x00\x00",
      34);
  Website site;
  const auto coded = [](const std::string& body, const char* type) {
    return [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body, type);
    };
  };
  site.server.server.Get("/page", coded(codedHtml, "text/html"));
  site.server.server.Get("/data", coded(codedBinary, "application/octet-stream"));
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));

  const PageResponse html = serve(handler, request("GET", "/embedded/page"));
  const std::string expected = R"(<!DOCTYPE html><html><head><base href="/embedded/"></head><body><a href="/embedded/x">coded</a></body></html>)";
  EXPECT_EQ(html.body, expected);
  EXPECT_EQ(headerValues(html.headers, "Content-Encoding"), std::vector<std::string>{});
  EXPECT_EQ(headerValues(html.headers, "Content-Length"), std::vector<std::string>{std::to_string(expected.size())});

  std::string body;
  const PageResponse data = serve(handler, request("GET", "/embedded/data"), &body);
  EXPECT_EQ(body, std::string("binary \0\1 body", 14));
  EXPECT_EQ(headerValues(data.headers, "Content-Encoding"), std::vector<std::string>{});
  EXPECT_EQ(headerValues(data.headers, "Content-Length"), std::vector<std::string>{}) << "the coded length";
  EXPECT_EQ(site.last().header("Accept-Encoding"), "<absent>") << "no coding was asked for";
}

TEST(EmbeddedProxyTest, StatusesPassThroughWithResponseSteps) {
  Website site;
  site.server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Frame-Options", "SAMEORIGIN");
    res.set_content("<p>没有</p>", "text/html; charset=utf-8");
  });
  site.server.start();
  const PageResponse response = serve(newEmbeddedProxy(site.server.url("/")), request("GET", "/embedded/missing"));
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(headerValues(response.headers, "X-Frame-Options").empty());
  EXPECT_EQ(response.body, "<html><head><base href=\"/embedded/\"></head><body><p>没有</p></body></html>");
}

TEST(EmbeddedProxyTest, UnreachableOrBrokenWebsiteGivesUnavailableReply) {
  Website site;
  site.server.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/html", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection drops after the first piece
      sink.write("<p>partial", 10);
      return true;
    });
  });
  site.server.start();
  const std::string address = site.server.url("/");
  const PageHandler handler = newEmbeddedProxy(address);
  expectPlainError(serve(handler, request("GET", "/embedded/cut")), "embedded website is temporarily unavailable\n");

  site.server.stop();
  expectPlainError(serve(handler, request("GET", "/embedded/", {{"Origin", "null"}})), "embedded website is temporarily unavailable\n");
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(EmbeddedProxyTest, LargeBodyIsStreamedWithoutBeingHeld) {
  static constexpr size_t kSize = 200u * 1024 * 1024;
  static constexpr size_t kPiece = 64 * 1024;
  Website site;
  site.server.server.Get("/big.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
      // One buffer for all pieces: a fresh one each time would fill AddressSanitizer's quarantine,
      // which counts as resident memory.
      static thread_local std::string piece;
      piece.resize(std::min(length, kPiece));
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((offset + i) * 131 % 251);
      return sink.write(piece.data(), piece.size());
    });
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));

  PageResponse response;
  handler(request("GET", "/embedded/big.bin"), response);
  ASSERT_TRUE(response.streamBody);
  EXPECT_EQ(headerValue(response.headers, "Content-Length"), std::to_string(kSize));
  const long before = residentKilobytes();
  long peak = before;
  size_t received = 0;
  bool intact = true;
  EXPECT_TRUE(response.streamBody([&](std::string_view piece) {
    for (size_t i = 0; i < piece.size(); i += 4099) intact &= piece[i] == static_cast<char>((received + i) * 131 % 251);
    received += piece.size();
    if (received % (16 * 1024 * 1024) < piece.size()) peak = std::max(peak, residentKilobytes());
    return true;
  }));
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(intact);
  EXPECT_LT(peak - before, 32 * 1024) << "resident memory grew by " << (peak - before) << " kB";
}

TEST(EmbeddedProxyTest, StreamStopsWhenThePageGoesAway) {
  Website site;
  site.server.server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      return sink.write(std::string(16384, 'x').data(), 16384);
    });
  });
  site.server.start();
  PageResponse response;
  newEmbeddedProxy(site.server.url("/"))(request("GET", "/embedded/endless"), response);
  ASSERT_TRUE(response.streamBody);
  size_t received = 0;
  EXPECT_FALSE(response.streamBody([&](std::string_view piece) {
    received += piece.size();
    return received < 1024 * 1024;
  }));
  EXPECT_GE(received, 1024u * 1024);
}

}  // namespace
