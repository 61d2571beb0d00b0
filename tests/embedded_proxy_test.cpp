/*
 * Exercises the embedded-website proxy end to end. Each test starts a local site, either a Website
 * on TestHttpServer or a RawHttpSite on a bare socket, and builds a handler with newEmbeddedProxy
 * aimed at it. It then feeds that handler PageRequests through serve and checks both the
 * PageResponse the page gets and what the site recorded. The cases cover path joining under
 * "/embedded", header rewriting, CORS preflights answered locally, the proxy's own cookie jar,
 * removal of framing headers, redirect mapping, HTML rewriting, decoding of unasked codings, size
 * and time limits, streaming memory use, and keeping the page server's secret host off the
 * website. Memory checks read /proc/self/status, so they need Linux.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "embedded_proxy/proxy.h"
#include "embedded_proxy/proxy_headers.h"
#include "platform/text.h"
#include "support/test_http_server.h"
#include "support/loopback_listener.h"

namespace {

// What the website received.
struct Received {
  // Method exactly as the site's server parsed it.
  std::string method;
  std::string target;  // raw request target
  // Kept in a multimap with httplib's case-insensitive comparator, so header("origin") and
  // header("Origin") find the same entry and repeated headers are all kept.
  std::multimap<std::string, std::string, httplib::detail::ci> headers;

  // Gives one value stored under the name, or the literal "<absent>", so a test can tell a missing
  // header from one sent empty.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// A TestHttpServer that records every request it sees, for tests to inspect after the proxy has
// spoken to it.
class Website {
 public:
  // The pre-routing handler runs for every request, even one with no route. It returns Unhandled
  // so that normal routing still produces the answer.
  Website() {
    server.server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      // Server handler threads and the test thread touch received_ at the same time, so each
      // access takes mu_.
      std::lock_guard guard(mu_);
      received_.push_back({req.method, req.target, {req.headers.begin(), req.headers.end()}});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  // Returns a copy taken under the lock, so callers can iterate while server threads keep
  // appending.
  std::vector<Received> received() {
    std::lock_guard guard(mu_);
    return received_;
  }
  // With nothing recorded it marks the test failed but still returns an empty Received. The test
  // then goes on, seeing empty fields and "<absent>" headers, instead of reading past the vector.
  Received last() {
    auto all = received();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Received{} : all.back();
  }

  // Public so each test can add routes on server.server and then call start.
  TestHttpServer server;

 private:
  std::mutex mu_;
  std::vector<Received> received_;
};

// A website on a plain socket, for answers an HTTP library will not give: no Content-Type,
// silence, a trickle. `answer` gets each connection once the request head has arrived, and a flag
// that turns true when the site shuts down.
class RawHttpSite {
 public:
  using Answer = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // The accept thread starts in the body, once every member, the listener and stopping_ included,
  // has been built.
  explicit RawHttpSite(Answer answer) : answer_(std::move(answer)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // A canned reply, written whole.
  explicit RawHttpSite(std::string reply)
      : RawHttpSite([reply](int fd, const std::atomic<bool>&) { ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL); }) {}

  // Sets stopping_ before shutting the listening socket, so the accept4 that then fails ends
  // acceptLoop. The acceptor is joined before the connection threads because it is the only thread
  // that appends to connections_.
  ~RawHttpSite() {
    stopping_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
  }

  std::string url(const std::string& path = "/") const { return listener_.url(path); }
  // Counts accepted connections; atomic because the acceptor thread writes it while a test may
  // read it.
  int connectionCount() const { return accepted_; }

 private:
  // Each accepted socket gets its own thread. It gathers bytes until the blank line ending the
  // request head, hands the socket to answer_, then closes it. A peer that closes early still gets
  // answer_ called with whatever head arrived.
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      // After the destructor's shutdown, or any accept error, the loop ends; no further
      // connections are served.
      if (fd < 0) return;
      ++accepted_;
      connections_.emplace_back([this, fd] {
        std::string head;
        char chunk[4096];
        pollfd p{fd, POLLIN, 0};
        // Stops at the first "\r\n\r\n"; body bytes that arrive in the same recv stay in head
        // unread by anyone.
        while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
          // A 100 ms poll, rather than a blocking recv, lets the loop see stopping_ while a client
          // stays silent.
          if (::poll(&p, 1, 100) <= 0) continue;
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          head.append(chunk, static_cast<size_t>(n));
        }
        // Once the site is shutting down, answer_ is skipped and the socket is just closed.
        if (!stopping_) answer_(fd, stopping_);
        ::close(fd);
      });
    }
  }

  // Called on a connection thread; several may run at once when the proxy opens more than one
  // connection.
  Answer answer_;
  LoopbackListener listener_{64};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // One thread per accepted connection, joined only in the destructor, so the vector grows for the
  // site's whole life.
  std::vector<std::thread> connections_;
};

// Every byte but letters, digits and "-._~" escaped, as a form encodes a URL.
std::string percentEncodeForTest(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast keeps bytes above 0x7F from reaching isalnum as negative values, which would be
    // undefined.
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Upper-case hex, two digits per byte, so a UTF-8 character of three bytes becomes three
      // escapes.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A request as the page server hands it over: `rawPath` as sent, `path` its decoded form.
PageRequest request(std::string method, std::string rawPath, HeaderList headers = {}, std::string query = "", std::string body = "") {
  // Decodes %XX escapes only; "/a%20b" gives "/a b", while a stray "%", "%4" at the end or "%zz"
  // is copied as it stands.
  std::string path;
  for (size_t i = 0; i < rawPath.size(); ++i) {
    // The check i + 2 < size makes sure both hex digits exist before stoi reads them.
    if (rawPath[i] == '%' && i + 2 < rawPath.size() && std::isxdigit(static_cast<unsigned char>(rawPath[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rawPath[i + 2]))) {
      path += static_cast<char>(std::stoi(rawPath.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits just consumed; the loop's own ++i passes the '%'.
      i += 2;
    } else {
      path += rawPath[i];
    }
  }
  // The aggregate's order is method, decoded path, query, headers, body, raw path; rawPath stays
  // exactly as sent so the proxy can forward escapes unchanged.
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

// The proxy's error reply: status 502, exactly these two headers in this order, a fixed text body
// and no stream.
void expectPlainError(const PageResponse& response, const std::string& body) {
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(response.body, body);
  EXPECT_FALSE(response.streamBody);
}

// Every unusable address still gives a handler. For each method, including an OPTIONS shaped like
// a CORS preflight, it answers with the not-configured error instead of reaching any site or
// granting CORS.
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

// One case: the configured address is the site's url with targetPath, the page asks for path and
// query, and the site must see expectedTarget as its raw request target.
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
  // The regex ".*" matches every path, so each case gets "ok" whatever target the proxy builds.
  site.server.server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url(c.targetPath));
  std::string body;
  const PageResponse response = serve(handler, request("GET", c.path, {}, c.query), &body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(body, "ok");
  // Compares the raw target the site received, so escaping and query joining are checked byte for
  // byte.
  EXPECT_EQ(site.last().target, c.expectedTarget);
}

// Worked cases: with "/site/?lang=zh" configured, "/embedded/" plus "p=2" gives
// "/site/?lang=zh&p=2", and "/embedded/site/a" gives "/site/a?lang=zh". "/embeddedx" loses only
// the prefix and reaches "/x". The last case sends unescaped UTF-8, a space and a quote, which
// reach the site as upper-case %XX escapes.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProxyPathTest,
    // "/embedded" and "/embedded/" stand for the configured address; every other path is the
    // website's own, so a root-relative link of a site under a path reaches what it names.
    testing::Values(PathCase{"/", "/embedded/", "", "/"}, PathCase{"", "/embedded", "", "/"},
                    PathCase{"/site/", "/embedded/", "", "/site/"}, PathCase{"/site/", "/embedded", "", "/site/"},
                    PathCase{"/site", "/embedded/", "", "/site"}, PathCase{"/site/", "/embeddedx", "", "/x"},
                    PathCase{"/site/", "/embedded/site/news/a.html", "p=2", "/site/news/a.html?p=2"},
                    PathCase{"/site/", "/embedded/site/", "", "/site/"},
                    PathCase{"/site/", "/embedded/static/a.css", "", "/static/a.css"},
                    PathCase{"/site/?lang=zh", "/embedded/", "p=2", "/site/?lang=zh&p=2"},
                    PathCase{"/site/?lang=zh", "/embedded/site/a", "", "/site/a?lang=zh"},
                    PathCase{"/site/", "/api/list", "", "/api/list"},  // outside the space: the website's own path
                    PathCase{"/", "/embe", "", "/embe"},
                    PathCase{"/", "/embedded/%E6%96%B0%E9%97%BB%20100%25.html", "", "/%E6%96%B0%E9%97%BB%20100%25.html"},
                    // Escapes go on as sent: an escaped "/" or "=" is not the plain one, "%2e%2e" no parent.
                    PathCase{"/site/", "/embedded/site/a%2Fb%3Dc/%2e%2e/d", "", "/site/a%2Fb%3Dc/%2e%2e/d"},
                    PathCase{"/", "/embedded/新闻 \"x\"", "", "/%E6%96%B0%E9%97%BB%20%22x%22"}));

// Checks which request headers the proxy rewrites, drops or passes on when forwarding a form POST.
TEST(EmbeddedProxyTest, RequestStepsRewriteHeaders) {
  Website site;
  std::string body;  // the pre-routing record comes before the body is read
  site.server.server.Post("/api/login", [&body](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.set_content("{}", "application/json");
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));
  // Content-Length 15 matches the body "user=a&pass=b%3", whose dangling "%3" shows the body goes
  // on undecoded.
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
  // The sandboxed frame's "null" Origin is replaced by the site's own origin, the url with no
  // path.
  EXPECT_EQ(got.header("Origin"), site.server.url());
  // The page server's Host is replaced by the address the site listens on.
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(site.server.port()));
  // Accept-Encoding is dropped, so the site is not asked for any coding.
  EXPECT_EQ(got.header("Accept-Encoding"), "<absent>");
  // The page's own cookie never goes out; the proxy's jar supplies cookies.
  EXPECT_EQ(got.header("Cookie"), "<absent>");
  // X-Hop is named in Connection, so like Keep-Alive and Upgrade it is dropped with that header.
  EXPECT_EQ(got.header("X-Hop"), "<absent>");
  EXPECT_EQ(got.header("Keep-Alive"), "<absent>");
  EXPECT_EQ(got.header("Upgrade"), "<absent>");
  EXPECT_EQ(got.header("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(got.header("User-Agent"), "launcher-view");
  EXPECT_EQ(got.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got.header("Content-Length"), "15");
  EXPECT_EQ(body, "user=a&pass=b%3");
}

// An OPTIONS with Origin "null" and Access-Control-Request-Method is answered by the proxy with
// 204. It grants exactly the requested method and headers, and the site records nothing.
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
  // Without Access-Control-Request-Headers, no Allow-Headers grant is made.
  EXPECT_TRUE(headerValues(noHeaders.headers, "Access-Control-Allow-Headers").empty());
  EXPECT_TRUE(site.received().empty());
}

// An OPTIONS without Access-Control-Request-Method is an ordinary request. It is forwarded with a
// rewritten Origin, and the site's answer comes back with the sandbox grant added.
TEST(EmbeddedProxyTest, OptionsWithoutRequestMethodIsForwardedAndGranted) {
  Website site;
  // The route "/embedded-api" shows the prefix is stripped once: "/embedded/embedded-api" reaches
  // "/embedded-api".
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

// For Origin "null" the site's own CORS headers are replaced by one "null" origin and "true"
// credentials, and Origin is added to Vary. Any other origin is forwarded as sent and gets the
// site's headers untouched.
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

// Splits a Cookie header at ';' and trims each pair; "sid=abc123; pref=dark" gives {"sid=abc123",
// "pref=dark"}, so tests ignore order.
std::set<std::string> cookiePairs(const std::string& header) {
  std::set<std::string> pairs;
  std::stringstream in(header);
  for (std::string pair; std::getline(in, pair, ';');) pairs.insert(trimSpace(pair));
  return pairs;
}

// Of the five cookies set at login only sid and pref may be stored: gone has Max-Age=0, stale has
// expired and foreign names another domain.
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
  // A root-relative Location from the site is moved under "/embedded".
  EXPECT_EQ(headerValue(login.headers, "Location"), "/embedded/account/home");
  // Set-Cookie headers stay in the proxy's jar and never reach the page.
  EXPECT_TRUE(headerValues(login.headers, "Set-Cookie").empty());

  serve(handler, request("GET", "/embedded/news", {{"Cookie", "launcher=page"}}));
  // "/news" matches only the Path=/ cookie, and the page's own "launcher=page" is not passed on.
  EXPECT_EQ(cookiePairs(site.last().header("Cookie")), std::set<std::string>{"sid=abc123"});
  // A document of another frame sends it as well: the jar belongs to the proxy, not to a frame.
  serve(handler, request("GET", "/embedded/account/home"));
  // "/account/home" lies under Path=/account, so pref joins sid.
  EXPECT_EQ(cookiePairs(site.last().header("Cookie")), (std::set<std::string>{"sid=abc123", "pref=dark"}));

  // A later Max-Age=0 removes the cookie; a handler built anew starts with an empty jar.
  serve(handler, request("GET", "/embedded/logout"));
  serve(handler, request("GET", "/embedded/account/home"));
  // The logout reply's Max-Age=0 removed sid; pref, set for another path, stays.
  EXPECT_EQ(cookiePairs(site.last().header("Cookie")), std::set<std::string>{"pref=dark"});
  // A fresh handler has its own empty jar, so the site gets no Cookie header at all.
  serve(newEmbeddedProxy(site.server.url("/")), request("GET", "/embedded/account/home"));
  EXPECT_EQ(site.last().header("Cookie"), "<absent>");
}

// Eight threads each set ten cookies with distinct names c0 to c79 through one handler. A final
// request must carry all 80, so no Set-Cookie may be lost to a race on the jar.
TEST(EmbeddedProxyTest, JarIsSafeUnderConcurrentRequests) {
  Website site;
  site.server.server.Get("/set", [](const httplib::Request& req, httplib::Response& res) {
    // The cookie name comes from query parameter n, for example "n=c37" sets "c37=1".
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

// Frame-blocking headers are removed, and Location headers are mapped only when they point at the
// site itself.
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
  // The frame-ancestors directive goes from each CSP value; a value that held only that directive,
  // here in upper case, disappears entirely.
  EXPECT_EQ(headerValues(page.headers, "Content-Security-Policy"), std::vector<std::string>{"default-src 'self'"});
  // Report-only policies get the same treatment, so "img-src *" survives alone.
  EXPECT_EQ(headerValues(page.headers, "Content-Security-Policy-Report-Only"), std::vector<std::string>{"img-src *"});

  // An absolute URL on the site and a root-relative path are moved under "/embedded"; another
  // origin and a relative path stay as sent.
  for (const auto& [to, expected] : std::vector<std::pair<std::string, std::string>>{
           {"self", "/embedded/login?next=%2F"},
           {"/account", "/embedded/account"},
           {"http://other.example/x", "http://other.example/x"},
           {"next.html", "next.html"}}) {
    SCOPED_TRACE(to);
    const PageResponse redirect = serve(handler, request("GET", "/embedded/redirect", {}, "to=" + to));
    // The 302 reaches the page as it is; the proxy makes no second request to follow it.
    EXPECT_EQ(redirect.status, 302);  // passed on, never followed
    EXPECT_EQ(headerValues(redirect.headers, "Location"), std::vector<std::string>{expected});
  }
}

// values are the repeated header's values before removal; expected are those left after it, in
// order.
struct CspCase {
  std::vector<std::string> values;
  std::vector<std::string> expected;
};

// The directive is matched by whole name in any case, so "frame-ancestors-x" stays. Empty
// directives and extra spaces collapse to "; " joins, values left empty are removed, and a tab
// counts as a space.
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
    // Added under a lower-case name and read back under the mixed-case one, so the header name is
    // matched without regard to case.
    for (const auto& value : c.values) headers.emplace_back("content-security-policy", value);
    removeCSPDirective(headers, "Content-Security-Policy", "frame-ancestors");
    EXPECT_EQ(headerValues(headers, "Content-Security-Policy"), c.expected);
    // Headers other than the named policy must survive untouched.
    EXPECT_EQ(headerValue(headers, "X-Other"), "1");
  }
}

TEST(EmbeddedProxyTest, HtmlBodiesAreRewrittenOthersPassUnchanged) {
  Website site;
  // The page holds bytes that are not UTF-8; the rewrite must keep them byte for byte.
  const std::string gbkPage = "<html><head><title>\xD6\xD0\xCE\xC4</title></head><body><a href=\"/news\">\xD0\xC2</a></body></html>";
  site.server.server.Get("/gbk", [&](const httplib::Request&, httplib::Response& res) { res.set_content(gbkPage, "Text/HTML; charset=GBK"); });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));

  // An HTML page is rewritten: a base element opens the head and root-relative links gain the
  // "/embedded" prefix.
  const PageResponse html = serve(handler, request("GET", "/embedded/gbk"));
  const std::string expected =
      "<html><head><base href=\"/embedded/\"><title>\xD6\xD0\xCE\xC4</title></head><body><a href=\"/embedded/news\">\xD0\xC2</a></body></html>";
  // A rewritten page is held whole, not streamed, and Content-Length is recomputed for the new
  // size.
  EXPECT_FALSE(html.streamBody);
  EXPECT_EQ(html.body, expected);
  EXPECT_EQ(headerValues(html.headers, "Content-Length"), std::vector<std::string>{std::to_string(expected.size())});
  // "Text/HTML" in mixed case is still taken as HTML, and the Content-Type goes back unchanged.
  EXPECT_EQ(headerValue(html.headers, "Content-Type"), "Text/HTML; charset=GBK");
}

// A page the web view renders as HTML is rewritten whatever it was sent as, so none of its
// root-relative links resolves against the launcher page's own origin.
struct BodyTypeCase {
  const char* name;
  const char* contentType;  // nullptr: the website sends none
  const char* body;
  const char* expectedType;  // what the page gets
  // True when the page must come back rewritten and whole; false when the body must stream
  // unchanged.
  bool rewritten;
};

class ProxyBodyTypeTest : public testing::TestWithParam<BodyTypeCase> {};

TEST_P(ProxyBodyTypeTest, RewritesWhatRendersAsHTML) {
  const BodyTypeCase& c = GetParam();
  // Sets the body directly and a Content-Type only when the case has one.
  httplib::Server::Handler answer = [&c](const httplib::Request&, httplib::Response& res) {
    res.body = c.body;
    if (c.contentType) res.set_header("Content-Type", c.contentType);
  };
  // cpp-httplib always names a type on its own; the untyped page comes from a plain socket.
  std::string url;
  Website site;
  site.server.server.Get("/page", answer);
  site.server.start();
  // Started for every case but used only when the case has no Content-Type. The body's length is
  // taken with strlen, which holds because no case body contains a NUL.
  RawHttpSite raw(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + std::to_string(std::strlen(c.body)) +
                  "\r\nConnection: close\r\n\r\n" + c.body);
  // An untyped case goes to the plain-socket site, which answers with no Content-Type.
  const PageHandler handler = newEmbeddedProxy(c.contentType ? site.server.url("/") : raw.url());
  std::string streamed;
  const PageResponse response = serve(handler, request("GET", "/embedded/page"), &streamed);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(headerValue(response.headers, "Content-Type"), c.expectedType);
  // Rewritten bodies must carry the base element and the prefixed link "/?p=1" to
  // "/embedded/?p=1".
  if (c.rewritten) {
    EXPECT_FALSE(response.streamBody);
    EXPECT_NE(response.body.find("<base href=\"/embedded/\">"), std::string::npos) << response.body;
    EXPECT_NE(response.body.find("href=\"/embedded/?p=1\""), std::string::npos) << response.body;
  } else {
    EXPECT_EQ(streamed, c.body);
  }
}

// XHTML comes back as text/html with its charset kept. Untyped bodies opening with a doctype, even
// after blank lines, or with a tag or comment are sniffed as HTML. Untyped text and binary keep no
// type and pass unchanged, and typed non-HTML passes unchanged even if it looks like markup.
INSTANTIATE_TEST_SUITE_P(
    Types, ProxyBodyTypeTest,
    testing::Values(
        BodyTypeCase{"Xhtml", "application/xhtml+xml; charset=utf-8",
                     R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head/><body><a href="/?p=1">n</a></body></html>)",
                     "text/html; charset=utf-8", true},
        BodyTypeCase{"UntypedPage", nullptr, "\r\n  <!DOCTYPE html><html><body><a href=\"/?p=1\">n</a></body></html>", "text/html", true},
        BodyTypeCase{"UntypedFragment", nullptr, "<a href=\"/?p=1\">n</a>", "text/html", true},
        BodyTypeCase{"UntypedComment", nullptr, "<!-- list --><p><a href=\"/?p=1\">n</a>", "text/html", true},
        BodyTypeCase{"UntypedText", nullptr, "<abbr> is no HTML start a browser sniffs", "", false},
        BodyTypeCase{"UntypedBinary", nullptr, "\x89PNG\r\n\x1a\n", "", false},
        BodyTypeCase{"PlainText", "text/plain", "<html><a href=\"/x\">", "text/plain", false},
        BodyTypeCase{"Xml", "application/xml", "<html xmlns=\"x\"><a href=\"/x\"/></html>", "application/xml", false}),
    [](const auto& info) { return std::string(info.param.name); });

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
  // Gives a route handler that labels an already compressed body as gzip, though the proxy sent no
  // Accept-Encoding.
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
  // The HTML is decompressed before it is rewritten, and the rewrite completes the fragment into a
  // full html/head/body document.
  EXPECT_EQ(html.body, expected);
  // No Content-Encoding header is left, since the page gets decoded bytes.
  EXPECT_EQ(headerValues(html.headers, "Content-Encoding"), std::vector<std::string>{});
  EXPECT_EQ(headerValues(html.headers, "Content-Length"), std::vector<std::string>{std::to_string(expected.size())});

  std::string body;
  const PageResponse data = serve(handler, request("GET", "/embedded/data"), &body);
  // The expected body holds a NUL, so its length 14 is given explicitly rather than found by
  // strlen.
  EXPECT_EQ(body, std::string("binary \0\1 body", 14));
  EXPECT_EQ(headerValues(data.headers, "Content-Encoding"), std::vector<std::string>{});
  EXPECT_EQ(headerValues(data.headers, "Content-Length"), std::vector<std::string>{}) << "the coded length";
  EXPECT_EQ(site.last().header("Accept-Encoding"), "<absent>") << "no coding was asked for";
}

// An error status passes through and still gets the response steps: framing header dropped, HTML
// body rewritten.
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
    // The provider promises 1000 bytes but stops after 10, so the site's connection ends short of
    // its Content-Length.
    res.set_content_provider(1000, "text/html", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection drops after the first piece
      sink.write("<p>partial", 10);
      return true;
    });
  });
  site.server.start();
  const std::string address = site.server.url("/");
  const PageHandler handler = newEmbeddedProxy(address);
  // The HTML page is held whole before answering, so the short read is seen in time and the page
  // gets the error reply, not a truncated page.
  expectPlainError(serve(handler, request("GET", "/embedded/cut")), "embedded website is temporarily unavailable\n");

  // With the server stopped, the connection itself fails and the same error reply results.
  site.server.stop();
  expectPlainError(serve(handler, request("GET", "/embedded/", {{"Origin", "null"}})), "embedded website is temporarily unavailable\n");
}

// Reads the VmRSS line, e.g. "VmRSS:     12345 kB": stol skips the leading spaces and stops at "
// kB", giving 12345. Gives -1 if the line is missing.
long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Streams 200 MiB in pieces of at most 64 KiB and checks both the content and that resident memory
// grows by less than 32 MiB, so the proxy must not buffer the whole body.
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
      // Each byte depends on its absolute offset, so a lost, repeated or reordered piece breaks
      // the pattern.
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((offset + i) * 131 % 251);
      return sink.write(piece.data(), piece.size());
    });
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));

  PageResponse response;
  handler(request("GET", "/embedded/big.bin"), response);
  ASSERT_TRUE(response.streamBody);
  // For a streamed body the site's Content-Length, 209715200, is passed on.
  EXPECT_EQ(headerValue(response.headers, "Content-Length"), std::to_string(kSize));
  // Measured after the headers have arrived, so only growth during streaming counts.
  const long before = residentKilobytes();
  long peak = before;
  size_t received = 0;
  bool intact = true;
  EXPECT_TRUE(response.streamBody([&](std::string_view piece) {
    // Checks every 4099th byte of each piece against the pattern, at offset received + i.
    for (size_t i = 0; i < piece.size(); i += 4099) intact &= piece[i] == static_cast<char>((received + i) * 131 % 251);
    received += piece.size();
    // True for the piece that crosses each 16 MiB mark, so memory is sampled about twelve times
    // over the stream.
    if (received % (16 * 1024 * 1024) < piece.size()) peak = std::max(peak, residentKilobytes());
    return true;
  }));
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(intact);
  EXPECT_LT(peak - before, 32 * 1024) << "resident memory grew by " << (peak - before) << " kB";
}

// The site sends 16 KiB chunks without end. The sink refuses more after 1 MiB, so streamBody must
// report an incomplete run, and the stream must stop rather than read forever.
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

namespace {

// Samples the process's resident memory while `work` runs; gives the largest growth in kB.
long residentGrowthDuring(const std::function<void()>& work) {
  // Only the sampler writes peak while work runs, and finished stops it before the final read.
  const long before = residentKilobytes();
  std::atomic<long> peak{before};
  std::atomic<bool> finished{false};
  std::thread sampler([&] {
    while (!finished) {
      // Polled every 5 ms, so a spike shorter than that can be missed.
      peak = std::max(peak.load(), residentKilobytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  finished = true;
  sampler.join();
  return peak - before;
}

// A gzip member whose deflate data (fixed codes: one literal, then matches of 258 bytes at
// distance 1) unfolds to `decodedSize` bytes of "<p>>>>...". Its trailer is left zero: a reader
// that honours a cap never gets there.
std::string gzipBomb(size_t decodedSize) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uint32_t bits = 0;
  int used = 0;
  // Bits gather in bits from the low end and each full byte is flushed to out.
  const auto put = [&](uint32_t value, int count) {  // LSB first, as deflate packs its fields
    for (int i = 0; i < count; ++i) {
      bits |= ((value >> i) & 1u) << used;
      if (++used == 8) {
        out += static_cast<char>(bits);
        bits = 0;
        used = 0;
      }
    }
  };
  const auto putCode = [&](uint32_t code, int length) {  // Huffman codes go most significant bit first
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1u, 1);
  };
  put(1, 1);  // last block
  put(1, 2);  // fixed codes
  // In the fixed code, literals 0 to 143 are 8-bit codes starting at 0x30, so each of "<p>" costs
  // 8 bits.
  for (const unsigned char c : std::string_view("<p>")) putCode(0x30 + c, 8);
  for (size_t written = 3; written + 258 <= decodedSize; written += 258) {
    // Symbol 285 means length 258; in the fixed code symbols 280 to 287 are 8-bit codes starting
    // at 0xC0.
    putCode(0xC0 + (285 - 280), 8);  // length 258
    putCode(0, 5);                   // distance 1
  }
  // End of block, symbol 256, is seven zero bits in the fixed code.
  putCode(0, 7);  // end of block
  // Pads the final partial byte with zero bits.
  if (used > 0) out += static_cast<char>(bits);
  out.append(8, '\0');
  return out;
}

}  // namespace

// A 1 GiB plain HTML page and a 1 GiB gzip bomb must each give the error reply while resident
// memory grows by less than 96 MiB, so the rewrite cap must stop reading early.
TEST(EmbeddedProxyTest, OversizedPagesGetTheErrorReplyWithoutFillingMemory) {
  static constexpr size_t kGiB = 1024u * 1024 * 1024;
  const std::string bomb = gzipBomb(kGiB);
  // Checks that the bomb really is small on the wire compared with what it unfolds to.
  ASSERT_LT(bomb.size(), 8u * 1024 * 1024);
  Website site;
  site.server.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kGiB, "text/html", [](size_t, size_t length, httplib::DataSink& sink) {
      // One 64 KiB piece per thread, built once and written again and again, so the site itself
      // adds no memory.
      static thread_local const std::string piece = [] {
        std::string text;
        while (text.size() < 64 * 1024) text += "<p><a href=\"/x\">x</a>";
        return text;
      }();
      // Writes at most what the server asks for, so the total stays at 1 GiB.
      return sink.write(piece.data(), std::min(length, piece.size()));
    });
  });
  site.server.server.Get("/bomb", [&bomb](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");  // sent although nobody asked for it
    res.set_content(bomb, "text/html");
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/"));
  for (const char* path : {"/embedded/huge", "/embedded/bomb"}) {
    SCOPED_TRACE(path);
    PageResponse response;
    const long growth = residentGrowthDuring([&] { response = serve(handler, request("GET", path)); });
    expectPlainError(response, "embedded website is temporarily unavailable\n");
    EXPECT_LT(growth, 96 * 1024) << "resident memory grew by " << growth << " kB";
  }
}

// The cap is inclusive: the 1003-byte page is rewritten with a cap of 1003 and refused with 1002.
TEST(EmbeddedProxyTest, APageJustUnderTheCapIsRewritten) {
  Website site;
  const std::string page = "<p>" + std::string(1000, 'x');
  site.server.server.Get("/page", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  site.server.start();
  EmbeddedProxyLimits limits;
  limits.maxRewrittenBytes = page.size();
  EXPECT_EQ(serve(newEmbeddedProxy(site.server.url("/"), limits), request("GET", "/embedded/page")).status, 200);
  limits.maxRewrittenBytes = page.size() - 1;
  expectPlainError(serve(newEmbeddedProxy(site.server.url("/"), limits), request("GET", "/embedded/page")),
                   "embedded website is temporarily unavailable\n");
}

// A website that stays silent ends the exchange with the error reply; one that is slow but keeps
// sending is never cut off.
TEST(EmbeddedProxyTest, SilentWebsitesAreGivenUpSlowOnesAreNot) {
  EmbeddedProxyLimits limits;
  // A stall limit of 400 ms bounds silence between reads, not the whole exchange.
  limits.upstream.stallTimeoutMs = 400;
  // Keeps the connection open without sending, until the site shuts down.
  const auto holdOpen = [](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  RawHttpSite neverAnswers(holdOpen);
  expectPlainError(serve(newEmbeddedProxy(neverAnswers.url(), limits), request("GET", "/embedded/")),
                   "embedded website is temporarily unavailable\n");

  // Sends the head and three of the 100 promised HTML bytes, then falls silent. As HTML is held
  // whole, the stall still ends in the error reply.
  RawHttpSite headThenNothing([&](int fd, const std::atomic<bool>& stopping) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<p>";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    holdOpen(fd, stopping);
  });
  expectPlainError(serve(newEmbeddedProxy(headThenNothing.url(), limits), request("GET", "/embedded/")),
                   "embedded website is temporarily unavailable\n");

  // Gaps of 200 ms stay under the 400 ms limit, so the slow body must arrive whole.
  RawHttpSite trickle([](int fd, const std::atomic<bool>&) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 12\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 12; ++i) {  // 2.4 s in all, far past the stall limit, never silent that long
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::send(fd, "x", 1, MSG_NOSIGNAL);
    }
  });
  std::string body;
  const PageResponse slow = serve(newEmbeddedProxy(trickle.url(), limits), request("GET", "/embedded/file"), &body);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(body, std::string(12, 'x'));

  // A stream that falls silent midway breaks off, so the page never takes it as whole.
  RawHttpSite stallsMidway([&](int fd, const std::atomic<bool>& stopping) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 12\r\n\r\nxxx";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    holdOpen(fd, stopping);
  });
  PageResponse stalled;
  newEmbeddedProxy(stallsMidway.url(), limits)(request("GET", "/embedded/file"), stalled);
  ASSERT_TRUE(stalled.streamBody);
  // streamBody must report the run as incomplete after the three bytes.
  EXPECT_FALSE(stalled.streamBody([](std::string_view) { return true; }));
}

TEST(EmbeddedProxyTest, AWebsiteThatNeverAcceptsIsGivenUp) {
  // A listener whose queue is full drops further connection attempts unanswered.
  const LoopbackListener listener(0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(listener.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking sockets let connect return at once without waiting for the handshake.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Gives the kernel time to queue the filler connections before the proxy tries to connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EmbeddedProxyLimits limits;
  limits.upstream.connectTimeoutMs = 300;
  limits.upstream.stallTimeoutMs = 60'000;  // the connect limit, not the stall limit, must end it
  // The proxy's connect must give up after 300 ms and give the error reply.
  expectPlainError(serve(newEmbeddedProxy(listener.url("/"), limits), request("GET", "/embedded/")),
                   "embedded website is temporarily unavailable\n");
  // Closed only after the proxy has given up, so the queue stays full throughout.
  for (const int fd : fillers) ::close(fd);
}

// The page server's secret host name keeps other local programs out; nothing that reaches the
// website may carry it.
TEST(EmbeddedProxyTest, TheSecretPageHostNeverReachesTheWebsite) {
  // The page server's host, with a name made of hex digits; no part of it may reach the website.
  const std::string pageHost = "0123456789abcdef0123456789abcdef.localhost:4321";
  Website site;
  std::vector<std::string> bodies;
  site.server.server.set_post_routing_handler([](const httplib::Request&, httplib::Response&) {});
  site.server.server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // The server takes a multipart form apart: its one field stands for the body.
    bodies.push_back(req.is_multipart_form_data() ? req.get_file_value("back").content : req.body);
    res.set_content("ok", "text/plain");
  });
  site.server.server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  site.server.start();
  // The site's origin, its url with no path, is what every page address must be mapped to.
  const std::string origin = site.server.url();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/site/"));
  const std::string page = "http://" + pageHost;
  // The host is spelled here with upper-case hex letters, so the proxy must find it regardless of
  // case.
  const std::string encodedPage = "http%3A%2F%2F0123456789ABCDEF0123456789abcdef.localhost%3A4321";

  // A Referer for the launcher page itself has no counterpart on the website and is dropped.
  serve(handler, request("GET", "/embedded/", {{"Host", pageHost}, {"Referer", page + "/"}}));
  EXPECT_EQ(site.last().header("Referer"), "<absent>") << "the launcher page has no address on the website";

  // The Referer is mapped to the website with its fragment dropped, the page Origin is replaced,
  // and the encoded page address inside the query is mapped too.
  serve(handler, request("GET", "/embedded/site/b", {{"Host", pageHost}, {"Referer", page + "/embedded/site/a?q=1#top"},
                                                     {"Origin", page}, {"X-Return-To", page + "/embedded/site/a"}},
                         "next=" + encodedPage + "%2Fembedded%2Fsite%2Fc"));
  Received got = site.last();
  EXPECT_EQ(got.header("Referer"), origin + "/site/a?q=1");
  EXPECT_EQ(got.header("Origin"), origin);
  // Example: the query's encoded page address plus "%2Fembedded%2Fsite%2Fc" becomes the encoded
  // origin plus "%2Fsite%2Fc".
  EXPECT_EQ(got.target, "/site/b?next=" + percentEncodeForTest(origin) + "%2Fsite%2Fc");

  // A form body carrying the encoded page address in its back field is rewritten before it is
  // forwarded.
  serve(handler, request("POST", "/embedded/site/login",
                         {{"Host", pageHost}, {"Origin", "null"}, {"Referer", page + "/embedded/"},
                          {"Content-Type", "application/x-www-form-urlencoded"}},
                         "", "user=a&back=" + encodedPage + "%2Fembedded%2F"));
  got = site.last();
  EXPECT_EQ(got.header("Referer"), origin + "/site/");
  EXPECT_EQ(got.header("Origin"), origin);
  ASSERT_EQ(bodies.size(), 1u);
  // Only one POST has been recorded at this point, the login form.
  EXPECT_EQ(bodies[0], "user=a&back=" + percentEncodeForTest(origin) + "%2F");

  // Scripts send the frame's address from `location` in bodies of every type.
  const std::string websiteHost = origin.substr(std::string("http://").size());
  // JSON with plain and with backslash-escaped slashes, plain text and a multipart field must all
  // have the page address replaced.
  const struct {
    const char* contentType;
    std::string body;
    std::string expected;
  } typed[] = {
      {"application/json", R"({"href":")" + page + R"(/embedded/site/a?x=1","host":"0123456789ABCDEF0123456789abcdef.localhost:4321"})",
       R"({"href":")" + origin + R"(/site/a?x=1","host":")" + websiteHost + R"("})"},
      {"application/json", R"({"href":"http:\/\/)" + pageHost + R"(\/embedded\/"})",
       R"({"href":"http:\/\/)" + websiteHost + R"(\/embedded\/"})"},
      {"text/plain;charset=UTF-8", "seen " + page + "/embedded/site/a", "seen " + origin + "/site/a"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"back\"\r\n\r\n" + page + "/embedded/site/\r\n--b--\r\n",
       origin + "/site/"},
  };
  for (const auto& t : typed) {
    // Each body goes to the same route, so the last recorded body belongs to this case.
    serve(handler, request("POST", "/embedded/site/log", {{"Host", pageHost}, {"Content-Type", t.contentType}}, "", t.body));
    EXPECT_EQ(bodies.back(), t.expected) << t.contentType;
  }

  // A final sweep over every recorded target, header value and body: the hex label of the page
  // host must not appear in any case.
  for (const Received& received : site.received()) {
    EXPECT_EQ(toLowerAscii(received.target).find("0123456789abcdef"), std::string::npos) << received.target;
    for (const auto& [name, value] : received.headers) {
      EXPECT_EQ(toLowerAscii(value).find("0123456789abcdef"), std::string::npos) << name << ": " << value;
    }
  }
  for (const std::string& body : bodies) EXPECT_EQ(toLowerAscii(body).find("0123456789abcdef"), std::string::npos) << body;
}

// With a website under a path, its root-relative links, redirects and form actions reach what they
// name, and nothing loops.
TEST(EmbeddedProxyTest, AWebsiteUnderAPathIsReachedWithoutLoops) {
  Website site;
  site.server.server.Get("/admin/", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Cookie").find("session=1") == std::string::npos) {
      res.set_redirect("/admin/login/");
      return;
    }
    res.set_content(R"(<a href="/admin/users/">users</a><img src="logo.png">)", "text/html");
  });
  site.server.server.Get("/admin/login/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<form method="post" action="/admin/login/"><input name="u"></form>)", "text/html");
  });
  site.server.server.Post("/admin/login/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=1; Path=/admin/");
    res.set_redirect("/admin/");
  });
  site.server.start();
  const PageHandler handler = newEmbeddedProxy(site.server.url("/admin/"));

  // "/embedded/" maps to the configured "/admin/"; without the session cookie the site redirects,
  // and the Location is moved under "/embedded".
  const PageResponse first = serve(handler, request("GET", "/embedded/"));
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(headerValue(first.headers, "Location"), "/embedded/admin/login/");
  const PageResponse login = serve(handler, request("GET", "/embedded/admin/login/"));
  EXPECT_EQ(login.status, 200);
  // The base points at the configured path under "/embedded", so the relative "logo.png" also
  // resolves through the proxy.
  EXPECT_NE(login.body.find(R"(<base href="/embedded/admin/">)"), std::string::npos) << login.body;
  // The form's root-relative action gains the prefix, so the POST returns to the proxy.
  EXPECT_NE(login.body.find(R"(action="/embedded/admin/login/")"), std::string::npos) << login.body;
  const PageResponse posted = serve(handler, request("POST", "/embedded/admin/login/", {}, "", "u=a"));
  // The jar now holds session=1 for Path=/admin/, and the redirect home is mapped as before.
  EXPECT_EQ(headerValue(posted.headers, "Location"), "/embedded/admin/");
  const PageResponse home = serve(handler, request("GET", "/embedded/admin/"));
  EXPECT_EQ(home.status, 200);
  // With the cookie sent back, the home page comes, and its root-relative link is prefixed.
  EXPECT_NE(home.body.find(R"(href="/embedded/admin/users/")"), std::string::npos) << home.body;

  std::vector<std::string> targets;
  for (const Received& received : site.received()) targets.push_back(received.target);
  // Exactly four requests reached the site, one per page request, so no redirect was followed and
  // nothing looped.
  EXPECT_EQ(targets, (std::vector<std::string>{"/admin/", "/admin/login/", "/admin/login/", "/admin/"}));
}
