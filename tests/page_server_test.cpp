/*
 * Tests PageServer, a loopback HTTP/1.1 server that serves a set of embedded page files and hands
 * every other request to a fallback handler. Each test starts a server over kPage with a
 * RecordingFallback. It then talks to the server through raw sockets (connectTo, exchangeRaw,
 * parseResponse) or through libcurl, and checks statuses, headers and bodies, and which requests
 * reached the fallback. The checks cover the secret Host name, size limits, malformed requests,
 * content types, frame navigations, keep-alive and pipelining, and 100-continue. They also cover
 * streamed bodies, both loopback families, shutdown, and idle and trickling connections.
 */
#include "platform/shell/page_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http_client.h"

namespace {

using namespace std::chrono_literals;

// The embedded page holds index.html, two assets, a binary icon and an SVG. The icon is built from
// a string_view of explicit length 4 so that its zero bytes are kept.
const std::vector<EmbeddedFile> kPage = {
    {"index.html", "<!doctype html><title>page</title>"},
    {"assets/app.js", "console.log('page');"},
    {"assets/app.css", "body{}"},
    {"app.ico", std::string_view("\0\0\1\0", 4)},
    {"logo.svg", "<svg/>"},
};

// A fallback that records every request and answers by path.
class RecordingFallback {
 public:
  // Records each request under the lock, then answers by path. /stream streams pieces and /held
  // blocks until release(). Every other path gets status 299, which the tests read as "answered by
  // the fallback", with a body naming the method and path.
  PageHandler handler() {
    return [this](const PageRequest& request, PageResponse& response) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (request.path == "/stream") {
        response.headers = {{"Content-Type", "application/octet-stream"}};
        // Sends streamPieces pieces of streamPieceSize bytes, piece i filled with the letter 'a' +
        // i % 26. Returning false marks the stream as broken, either halfway when failStreamMidway
        // is set or as soon as the sink refuses.
        response.streamBody = [this](const BodySink& sink) {
          for (size_t i = 0; i < streamPieces; ++i) {
            if (failStreamMidway && i == streamPieces / 2) return false;
            if (!sink(std::string(streamPieceSize, static_cast<char>('a' + i % 26)))) return false;
          }
          return true;
        };
        // The announced length is the full stream, 80 × 65536 = 5242880 bytes by default, so a
        // stream broken midway falls short of it.
        if (announceStreamLength) {
          response.headers.emplace_back("Content-Length", std::to_string(streamPieces * streamPieceSize));
        }
        return;
      }
      if (request.path == "/held") {
        // Waits until release() sets the flag, so this response stays open while other requests
        // are served.
        response.streamBody = [this](const BodySink& sink) {
          std::unique_lock lock(mu_);
          released_.wait(lock, [this] { return released; });
          return sink("released");
        };
        return;
      }
      response.status = 299;
      // The "Bad\r\nName" header would split the response if written out; the tests expect the
      // server to drop it.
      response.headers = {{"Content-Type", "text/plain"}, {"X-From", "fallback"}, {"Bad\r\nName", "x"}};
      response.body = "fallback:" + request.method + ":" + request.path;
    };
  }

  std::vector<PageRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The flag is set under the lock before notifying, so a waiter checking the predicate cannot
  // miss the release.
  void release() {
    {
      std::lock_guard lock(mu_);
      released = true;
    }
    released_.notify_all();
  }

  // Read by the stream body when a /stream request runs; tests set them before making the request.
  size_t streamPieces = 80;
  size_t streamPieceSize = 65536;
  bool failStreamMidway = false;
  bool announceStreamLength = false;

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  // Guarded by mu_ and read by the wait predicate in the /held handler.
  bool released = false;
  std::vector<PageRequest> requests_;
};

struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
};

// Connects a blocking TCP socket to the loopback address of the given family and port. It returns
// -1 and closes the socket if connecting fails.
int connectTo(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int result;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  // Reads time out after 10 s, so a server that never answers cannot hang a test.
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Sends raw request bytes and reads until the server closes the connection.
std::string exchangeRaw(int port, const std::string& request, int family = AF_INET) {
  // An empty reply stands for a failed connection.
  const int fd = connectTo(family, port);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before the whole request is sent
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  // Reads until the server closes, an error occurs or the 10 s receive timeout passes.
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Splits the first response of `reply` (whole-length bodies only).
RawResponse parseResponse(const std::string& reply) {
  // The status is the three digits after "HTTP/1.1 ". The head keeps the last header line's CRLF
  // so each header can be found as "Name: value\r\n". The body is everything after the blank line,
  // so later pipelined responses stay in it. Without a blank line the status stays 0.
  RawResponse response;
  const size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos || reply.size() < 12) return response;
  response.status = std::stoi(reply.substr(9, 3));
  response.head = reply.substr(0, headEnd + 2);
  response.body = reply.substr(headEnd + 4);
  return response;
}

// Sends one request on a fresh connection and parses the reply as a single response.
RawResponse send(int port, const std::string& request) { return parseResponse(exchangeRaw(port, request)); }

class PageServerTest : public testing::Test {
 protected:
  // Starts the server on kPage with the recording fallback; a failed start ends the test with its
  // error message.
  void start(PageServerLimits limits = {}) {
    auto started = PageServer::start(kPage, fallback.handler(), limits);
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }

  // A request with the server's own Host header and "Connection: close".
  std::string request(const std::string& method, const std::string& target, const std::string& extraHeaders = "",
                      const std::string& body = "") const {
    // The request uses the server's own Host. A body adds Content-Length, and Connection: close
    // lets exchangeRaw read until the server ends the connection.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + server->host() + "\r\n" + extraHeaders;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "Connection: close\r\n\r\n" + body;
  }

  RecordingFallback fallback;
  std::unique_ptr<PageServer> server;
};

TEST_F(PageServerTest, HostNameIsAFreshSecretUnderLocalhost) {
  start();
  auto other = PageServer::start(kPage, nullptr);
  ASSERT_TRUE(other);
  const std::string& host = server->host();
  const std::string suffix = ".localhost:" + std::to_string(server->port());
  ASSERT_EQ(host.size(), 32 + suffix.size());
  EXPECT_EQ(host.substr(32), suffix);
  EXPECT_EQ(host.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_NE(host.substr(0, 32), (*other)->host().substr(0, 32));
  EXPECT_EQ(server->origin(), "http://" + host);
}

TEST_F(PageServerTest, RefusesEveryOtherHostBeforeServingAnything) {
  start();
  const std::string port = std::to_string(server->port());
  const std::string secret = server->host().substr(0, 32);
  // Every Host but the exact name with its port must get 421. That includes near misses: no port,
  // a port with an extra leading digit, a prefixed name, no Host at all, and a second Host field.
  const std::vector<std::pair<std::string, std::string>> hostHeaders = {
      {"foreign name", "Host: evil.example:" + port + "\r\n"},
      {"loopback address", "Host: 127.0.0.1:" + port + "\r\n"},
      {"plain localhost", "Host: localhost:" + port + "\r\n"},
      {"secret without port", "Host: " + secret + ".localhost\r\n"},
      {"secret on another port", "Host: " + secret + ".localhost:1" + port + "\r\n"},
      {"longer name", "Host: x" + secret + ".localhost:" + port + "\r\n"},
      {"no Host", ""},
      {"two Host fields", "Host: " + server->host() + "\r\nHost: evil.example\r\n"},
  };
  for (const auto& [name, hostHeader] : hostHeaders) {
    for (const char* target : {"/", "/embedded/login?x=1"}) {
      // With a body and on a page path alike, the refusal is a plain-text 421 with its reason.
      const RawResponse reply =
          send(server->port(), std::string("POST ") + target + " HTTP/1.1\r\n" + hostHeader + "Content-Length: 3\r\n\r\nabc");
      EXPECT_EQ(reply.status, 421) << name << " " << target;
      EXPECT_NE(reply.head.find("Content-Type: text/plain"), std::string::npos) << name;
      EXPECT_NE(reply.body.find("misdirected request"), std::string::npos) << name;
    }
    const RawResponse page = send(server->port(), "GET / HTTP/1.1\r\n" + hostHeader + "\r\n");
    EXPECT_EQ(page.status, 421) << name;
    // A refused GET of "/" must not carry the page.
    EXPECT_EQ(page.body.find("<title>"), std::string::npos) << name;
  }
  EXPECT_TRUE(fallback.requests().empty());
}

TEST_F(PageServerTest, OversizedRequestsGetAClearErrorAndNeverReachTheFallback) {
  // The cases below go past 2048 bytes of head or 1000 bytes of body.
  start(PageServerLimits{2048, 1000});
  const std::string bigHeader = "X-Big: " + std::string(3000, 'h') + "\r\n";
  std::string manyHeaders;
  for (int i = 0; i < 200; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  // One chunk of 0x400 = 1024 bytes, over the body limit even though no length is declared up
  // front.
  std::string chunkedTooLong = "400\r\n" + std::string(1024, 'c') + "\r\n0\r\n\r\n";

  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"one long header", request("GET", "/embedded/", bigHeader), 431, "request header fields too large"},
      {"many headers", request("POST", "/embedded/", manyHeaders, "abc"), 431, "request header fields too large"},
      {"long target", request("GET", "/embedded/" + std::string(3000, 'p')), 431, "request header fields too large"},
      {"declared body", request("POST", "/embedded/", "", std::string(1001, 'b')), 413, "request body too large"},
      {"declared body, nothing sent",
       "POST /embedded/ HTTP/1.1\r\nHost: " + server->host() + "\r\nContent-Length: 5000000000\r\n\r\n", 413,
       "request body too large"},
      {"chunked body",
       "POST /embedded/ HTTP/1.1\r\nHost: " + server->host() + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedTooLong,
       413, "request body too large"},
  };
  for (const Case& c : cases) {
    const RawResponse reply = send(server->port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << c.name << ": " << reply.body;
    EXPECT_NE(reply.head.find("Content-Type: text/plain"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(fallback.requests().empty());

  // At the limits exactly, requests pass.
  EXPECT_EQ(send(server->port(), request("POST", "/embedded/", "", std::string(1000, 'b'))).status, 299);
}

TEST_F(PageServerTest, MalformedRequestsAreRefused) {
  start();
  const std::string host = "Host: " + server->host() + "\r\n";
  // The cases are an absolute-form target, a bad percent escape, an escaped NUL, HTTP/2.0 (505)
  // and two Content-Length fields. The rest are Content-Length together with chunked, an
  // unsupported transfer coding (501) and an obsolete folded header line.
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET http://example.com/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\n" + host + " folded\r\n\r\n", 400},
  };
  for (const auto& [raw, status] : cases) EXPECT_EQ(send(server->port(), raw).status, status) << raw;
  EXPECT_TRUE(fallback.requests().empty());
}

TEST_F(PageServerTest, GetServesThePageFilesWithTheirTypes) {
  start();
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  // The query is ignored when matching a file, and the type comes from the extension.
  const std::vector<Case> cases = {
      {"/", "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/index.html", "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
      {"/assets/app.js?v=2", "console.log('page');", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "body{}", "text/css; charset=utf-8"},
      {"/app.ico", std::string("\0\0\1\0", 4), "image/x-icon"},
      {"/logo.svg", "<svg/>", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    const RawResponse reply = send(server->port(), request("GET", c.target));
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_NE(reply.head.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << c.target << reply.head;
    EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
  }
  EXPECT_TRUE(fallback.requests().empty());
}

// The web view marks a frame's navigation with "Sec-Fetch-Dest: iframe"; such a request for "/" or
// any page file goes to the website, never to a second launcher page inside the frame.
TEST_F(PageServerTest, FrameNavigationsNeverGetThePageFiles) {
  start();
  for (const char* target : {"/", "/index.html", "/?p=summary", "/assets/app.js"}) {
    const RawResponse reply = send(server->port(), request("GET", target, "Sec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\n"));
    EXPECT_EQ(reply.status, 299) << target;
  }
  // All four frame navigations reached the fallback.
  EXPECT_EQ(fallback.requests().size(), 4u);
  // The page's own document and its resources are still its files.
  for (const char* dest : {"document", "script", "empty"}) {
    const RawResponse reply = send(server->port(), request("GET", "/index.html", std::string("Sec-Fetch-Dest: ") + dest + "\r\n"));
    EXPECT_EQ(reply.body, "<!doctype html><title>page</title>") << dest;
  }
}

TEST(PageContentType, ByExtension) {
  // Extensions match case-insensitively, as in b.CSS, and a dot in a directory name does not count
  // as an extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},   {"assets/index-3f2a.js", "text/javascript; charset=utf-8"},
      {"a/b.CSS", "text/css; charset=utf-8"},       {"app.ico", "image/x-icon"},
      {"img/x.png", "image/png"},                   {"img/x.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},                 {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},  {"x.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(pageContentType(path), type) << path;
}

TEST_F(PageServerTest, EverythingElseGoesToTheFallbackWhole) {
  start();
  // The binary body holds a NUL, CR LF and 0xFF, and its explicit length keeps the NUL.
  const std::string binaryBody("a\0b\r\n\xff", 6);
  // The path escapes decode to a UTF-8 character for path, and the query is passed on undecoded.
  // Repeated and lower-case headers must reach the fallback in order and as spelled.
  const RawResponse get = send(server->port(), request("GET", "/embedded/%E4%B8%AD/x.js?b=%20&a=1&b=2",
                                                       "X-First: one\r\nx-lower-case: two\r\nX-First: three\r\n"));
  EXPECT_EQ(get.status, 299);
  EXPECT_EQ(get.body, "fallback:GET:/embedded/中/x.js");
  EXPECT_NE(get.head.find("X-From: fallback\r\n"), std::string::npos);
  EXPECT_EQ(get.head.find("Bad"), std::string::npos) << "a header that would split the response is dropped";

  // Other methods, and GET for names that are not page files, a directory included, all go to the
  // fallback.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"POST", "/"}, {"PUT", "/index.html"}, {"DELETE", "/embedded/item/7"}, {"HEAD", "/index.html"},
      {"PROPFIND", "/assets/app.js"}, {"GET", "/missing.html"}, {"GET", "/assets/"},
  };
  for (const auto& [method, target] : others) {
    const RawResponse reply = send(server->port(), request(method, target, "", method == "POST" ? binaryBody : ""));
    EXPECT_EQ(reply.status, 299) << method << " " << target;
  }
  // A chunk extension, a chunk size with leading zeros and a trailer must still give the fallback
  // the joined body "abcdefg".
  const RawResponse chunked =
      send(server->port(), "PATCH /embedded/form HTTP/1.1\r\nHost: " + server->host() +
                               "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                               "3;ext=1\r\nabc\r\n0004\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(chunked.status, 299);

  const auto seen = fallback.requests();
  ASSERT_EQ(seen.size(), 1 + others.size() + 1);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/embedded/中/x.js");
  EXPECT_EQ(seen[0].rawPath, "/embedded/%E4%B8%AD/x.js");
  EXPECT_EQ(seen[0].query, "b=%20&a=1&b=2");
  const HeaderList expectedHeaders = {{"Host", server->host()},   {"X-First", "one"},
                                      {"x-lower-case", "two"},   {"X-First", "three"},
                                      {"Connection", "close"}};
  EXPECT_EQ(seen[0].headers, expectedHeaders);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/");
  EXPECT_EQ(seen[1].body, binaryBody);
  // The POST's declared length of 6 is passed along; the lookup name is lower case while the
  // request wrote Content-Length.
  EXPECT_EQ(headerValue(seen[1].headers, "content-length"), "6");
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(seen[1 + i].method, others[i].first);
    EXPECT_EQ(seen[1 + i].path, others[i].second);
  }
  EXPECT_EQ(seen.back().method, "PATCH");
  EXPECT_EQ(seen.back().body, "abcdefg");
}

TEST_F(PageServerTest, HeadAnswersCarryNoBody) {
  start();
  // HEAD gets no body but keeps the Content-Length the GET body would have had:
  // "fallback:HEAD:/embedded/x" is 25 bytes.
  const std::string reply = exchangeRaw(server->port(), request("HEAD", "/embedded/x"));
  EXPECT_EQ(parseResponse(reply).status, 299);
  EXPECT_EQ(parseResponse(reply).body, "");
  const std::string wouldBe = "fallback:HEAD:/embedded/x";
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(wouldBe.size()) + "\r\n"), std::string::npos) << reply;
}

TEST_F(PageServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  start();
  const std::string host = "Host: " + server->host() + "\r\n";
  // Three requests go in one send on one connection, and only the last asks to close. Answers must
  // come in order, and the icon comes from the page files, so only two reach the fallback.
  const std::string reply = exchangeRaw(server->port(), "GET /one HTTP/1.1\r\n" + host + "\r\n" +
                                                            "POST /two HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nxy" +
                                                            "GET /app.ico HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  const size_t first = reply.find("fallback:GET:/one");
  const size_t second = reply.find("fallback:POST:/two");
  const size_t third = reply.find(std::string("\0\0\1\0", 4));
  EXPECT_NE(first, std::string::npos) << reply;
  EXPECT_NE(second, std::string::npos) << reply;
  EXPECT_NE(third, std::string::npos) << reply;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  ASSERT_EQ(fallback.requests().size(), 2u);
  EXPECT_EQ(fallback.requests()[1].body, "xy");
}

TEST_F(PageServerTest, AnswersExpectContinueBeforeTheBody) {
  start();
  const int fd = connectTo(AF_INET, server->port());
  ASSERT_GE(fd, 0);
  const std::string head = "PUT /upload HTTP/1.1\r\nHost: " + server->host() +
                           "\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buffer[256];
  // The interim "100 Continue" must come alone in the first read, before any body byte is sent.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "data", 4, MSG_NOSIGNAL), 4);
  std::string rest;
  for (ssize_t m; (m = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) rest.append(buffer, static_cast<size_t>(m));
  ::close(fd);
  EXPECT_EQ(parseResponse(rest).status, 299);
  ASSERT_EQ(fallback.requests().size(), 1u);
  EXPECT_EQ(fallback.requests()[0].body, "data");
}

// A real HTTP client (libcurl) reading a streamed body through the page's own origin.
Result<std::string> fetchThroughOrigin(const PageServer& server, const std::string& path) {
  std::string body;
  HttpStreamHandler handler;
  // Only status 200 is taken; the announced length is ignored.
  handler.onResponse = [](long status, int64_t) { return status == 200; };
  handler.onBody = [&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  // Going through origin means the Host header is the secret host name, so the server accepts the
  // request.
  auto outcome = httpGetStream(server.origin() + path, HttpOptions{std::chrono::seconds(30)}, handler);
  if (!outcome) return std::unexpected(outcome.error());
  return body;
}

// Rebuilds what the /stream handler sends, piece by piece with the same letters.
std::string expectedStream(size_t pieces, size_t size) {
  std::string out;
  for (size_t i = 0; i < pieces; ++i) out += std::string(size, static_cast<char>('a' + i % 26));
  return out;
}

TEST_F(PageServerTest, StreamedBodiesArriveWhole) {
  start();
  // With and without Content-Length, all 5 MiB must arrive byte for byte.
  for (bool announce : {false, true}) {
    fallback.announceStreamLength = announce;
    const auto body = fetchThroughOrigin(*server, "/stream");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, expectedStream(fallback.streamPieces, fallback.streamPieceSize)) << "announced " << announce;
  }
}

TEST_F(PageServerTest, AStreamThatBreaksMidwayIsNotTakenAsWhole) {
  start();
  // With four pieces the stream breaks after two. In both framings the client must see a failure,
  // so the server must not end the response as if complete.
  fallback.failStreamMidway = true;
  fallback.streamPieces = 4;
  for (bool announce : {false, true}) {
    fallback.announceStreamLength = announce;
    const auto body = fetchThroughOrigin(*server, "/stream");
    EXPECT_FALSE(body) << "announced " << announce;
  }
}

TEST_F(PageServerTest, ALongStreamDoesNotHoldUpOtherRequests) {
  start();
  // The held request blocks in its stream body; the loop waits until the fallback has recorded it
  // before starting the others.
  auto held = std::async(std::launch::async, [this] { return fetchThroughOrigin(*server, "/held"); });
  while (fallback.requests().empty()) std::this_thread::sleep_for(5ms);

  std::vector<std::future<int>> others;
  for (int i = 0; i < 40; ++i) {
    others.push_back(std::async(std::launch::async, [this] {
      return send(server->port(), request("GET", "/assets/app.js")).status;
    }));
  }
  // Forty concurrent page-file requests must all be answered while the held one stays open.
  for (auto& other : others) EXPECT_EQ(other.get(), 200);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  fallback.release();
  const auto body = held.get();
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "released");
}

TEST_F(PageServerTest, ListensOnBothLoopbackFamiliesAtOnePort) {
  start();
  EXPECT_EQ(parseResponse(exchangeRaw(server->port(), request("GET", "/"), AF_INET)).status, 200);
  // Probes for IPv6 support and skips the IPv6 half when it is missing.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 on this host";
  ::close(probe);
  EXPECT_EQ(parseResponse(exchangeRaw(server->port(), request("GET", "/"), AF_INET6)).status, 200);
}

TEST_F(PageServerTest, StoppingEndsOpenConnections) {
  start();
  const int fd = connectTo(AF_INET, server->port());
  ASSERT_GE(fd, 0);
  // A head without its closing blank line, so the connection is mid-request when the server is
  // destroyed.
  const std::string partial = "GET / HTTP/1.1\r\nHost: " + server->host() + "\r\n";
  ASSERT_GT(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), 0);
  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  char buffer[64];
  // Destroying the server must close the connection within 5 s, so recv returns 0 or an error.
  EXPECT_LE(::recv(fd, buffer, sizeof buffer, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ::close(fd);
}

}  // namespace

namespace {

// Counts this process's threads by listing /proc/self/task.
size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// True when the server ended the connection (an error reply, then the end, or a reset).
bool endedByServer(int fd, int waitMs) {
  // Polls in 100 ms steps. Data such as an error reply is read and the wait goes on, while a recv
  // returning 0 or an error means the server closed or reset the connection.
  pollfd p{fd, POLLIN, 0};
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace

// Other local programs may open connections without end or trickle a request head byte by byte;
// the page's own requests keep being answered and the threads stay bounded.
TEST_F(PageServerTest, StaysUpUnderIdleAndTricklingConnections) {
  // The 3200 client sockets and the server's own need more descriptors, so the soft limit is
  // raised to 8192 when the hard limit allows.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 8192) GTEST_SKIP() << "needs 8192 open files, the hard limit is " << files.rlim_max;
  const rlimit raised{8192, files.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  // At most 64 connections are served at once, and a request head must be complete within 1.5 s.
  PageServerLimits limits;
  limits.maxConnections = 64;
  limits.headDeadlineMs = 1500;
  start(limits);
  const size_t threadsBefore = threadCount();

  std::vector<int> idle;
  // 3000 connections that never send a byte.
  for (int i = 0; i < 3000; ++i) {
    const int fd = connectTo(AF_INET, server->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  const std::string head = request("GET", "/index.html");
  std::vector<int> trickling;
  for (int i = 0; i < 200; ++i) {
    trickling.push_back(connectTo(AF_INET, server->port()));
    ASSERT_GE(trickling.back(), 0);
  }
  std::atomic<bool> stop{false};
  size_t peakThreads = threadCount();
  std::thread trickler([&] {
    // One byte per connection every 200 ms: never silent for long, never a whole head.
    for (size_t at = 0; !stop && at + 1 < head.size(); ++at) {
      for (const int fd : trickling) ::send(fd, head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // Meanwhile the page's own requests, for a file and for a fallback path, must keep getting
  // answers.
  for (int round = 0; round < 30; ++round) {
    const RawResponse page = send(server->port(), request("GET", "/index.html"));
    EXPECT_EQ(page.status, 200) << "round " << round;
    EXPECT_EQ(page.body, "<!doctype html><title>page</title>");
    const RawResponse proxied = send(server->port(), request("GET", "/embedded/news"));
    EXPECT_EQ(proxied.status, 299) << "round " << round;
    peakThreads = std::max(peakThreads, threadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Threads whose connection is over may still be on their way out (slowly under sanitizers and load);
  // what matters is that threads never follow the 3,200 connections.
  EXPECT_LE(peakThreads, threadsBefore + limits.maxConnections + 32) << "one thread per open connection at most";

  size_t ended = 0;
  // Each trickling connection must be ended within 4 s of waiting, since its 1.5 s head deadline
  // passes despite the steady bytes.
  for (const int fd : trickling) ended += endedByServer(fd, 4000) ? 1 : 0;
  EXPECT_EQ(ended, trickling.size()) << "a trickled head is cut off at its deadline";
  stop = true;
  trickler.join();
  for (const int fd : idle) ::close(fd);
  for (const int fd : trickling) ::close(fd);
}

TEST_F(PageServerTest, ATrickledHeadGetsRequestTimeoutAtItsDeadline) {
  PageServerLimits limits;
  limits.headDeadlineMs = 600;
  start(limits);
  // A head sent byte by byte, and line ends alone (which come before a request line).
  for (const std::string& trickle : {request("GET", "/index.html"), std::string(200, '\n')}) {
    const int fd = connectTo(AF_INET, server->port());
    ASSERT_GE(fd, 0);
    std::string reply;
    // Sends one byte every 100 ms and stops at the first reply. With a 600 ms deadline the reply
    // comes after about six bytes, long before the head is whole.
    for (size_t at = 0; at < trickle.size() && reply.empty(); ++at) {
      ::send(fd, trickle.data() + at, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) reply.assign(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Both a partial head and bare line ends must get 408.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 ")) << reply;
  }
  EXPECT_TRUE(fallback.requests().empty());
}
