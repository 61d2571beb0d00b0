#include "platform/shell/page_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/shell/secret.h"
#include "platform/text.h"

namespace {

// The longest single wait for bytes while a head, body or chunk line is arriving; within a head it
// is further capped by what remains of the head deadline.
constexpr int kRequestTimeoutMs = 30'000;  // silence allowed while a request is arriving
// Used only before the first byte of the next request arrives.
constexpr int kIdleTimeoutMs = 120'000;    // a kept-alive connection waiting for its next request
// Installed as SO_SNDTIMEO, so a send blocked this long fails and sendAll returns false.
constexpr int kSendTimeoutSeconds = 60;    // a client that stops reading the response
// Each attempt takes a new ephemeral IPv4 port and retries when the same port is taken on ::1.
constexpr int kBindAttempts = 20;
// Connections taken over for newer ones keep their thread until it notices: at most this many at once,
// so the threads stay bounded however fast connections arrive.
constexpr size_t kEndingConnections = 4;

// A status of 0 means the client went away and no reply is written.
struct HttpFailure {
  int status;
  std::string text;
};

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // The extra '\0' test is needed because strchr also finds the string's terminator when asked for
  // '\0'.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::string_view trimSpaceTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nothing for a cut-off escape such as a trailing "%4", for a non-hex digit, or for %00,
// so a decoded path never contains NUL. For example "/a%2Fb" becomes "/a/b"; '+' is kept as it is.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '\0') return std::nullopt;
    out += decoded;
    i += 2;
  }
  return out;
}

// Digits only, no sign or blanks; nothing when it does not fit.
std::optional<uint64_t> parseDecimal(std::string_view text) {
  // At most 18 digits keeps the value below 10^18, so the multiply-add below cannot overflow
  // uint64_t.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string_view reasonPhrase(int status) {
  static const std::map<int, std::string_view> phrases = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {421, "Misdirected Request"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  const auto it = phrases.find(status);
  // Statuses not in the table still get a syntactically valid status line.
  return it == phrases.end() ? std::string_view("Status") : it->second;
}

// Header fields the server writes itself: the body's framing and the connection's fate.
bool isFramingHeader(std::string_view name) {
  // These headers are dropped from the handler's list, and writeResponse writes its own framing in
  // their place.
  for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                                   "Proxy-Connection", "TE", "Trailer", "Upgrade"}) {
    if (equalsIgnoreCaseAscii(name, framing)) return true;
  }
  return false;
}

// A header the handler gave that cannot be written without splitting the response.
bool isWritableHeader(const std::string& name, const std::string& value) {
  if (!isToken(name)) return false;
  // The explicit length 3 makes the NUL part of the searched set; without it the literal would
  // stop at the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Matches one item of a comma list, ignoring case and blanks; for example "keep-alive, Close"
// contains "close".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (equalsIgnoreCaseAscii(trimSpaceTab(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of SIGPIPE; a partial send
    // continues with the remainder.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct PageServer::State {
  // Keyed by the path without its leading slash; the transparent comparator allows string_view
  // lookups without building a string.
  std::map<std::string, std::string_view, std::less<>> files;
  PageHandler fallback;
  PageServerLimits limits;
  std::string host;
  std::vector<int> listeners;
  // Written once by the destructor to wake acceptLoop out of poll.
  int wakeFd = -1;
  std::thread acceptThread;

  struct Slot {
    bool answering = false;    // a whole request head arrived: never taken over
    bool headStarted = false;  // some bytes of the next request arrived
    bool evicted = false;      // taken over by a newer connection; its thread is ending
    // Reset each time the connection starts waiting for a request; the oldest is chosen first for
    // eviction.
    std::chrono::steady_clock::time_point waitingSince = std::chrono::steady_clock::now();
  };

  std::mutex mu;
  // Notified after a connection thread removes its slot; makeRoom waits on it while too many
  // evicted threads are still ending.
  std::condition_variable connectionEnded;
  std::map<int, Slot> connections;  // guarded by mu
  bool stopping = false;            // guarded by mu

  // The connection to end for a new one: the longest-waiting idle one, else the longest-waiting one
  // with a partial head. Nothing when every connection is being answered.
  std::map<int, Slot>::iterator evictable() {
    // Compares (headStarted, waitingSince) pairs. false sorts before true, so any idle connection
    // beats one with a partial head, and within each group the longer-waiting one wins.
    auto chosen = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      const Slot& slot = it->second;
      if (slot.answering || slot.evicted) continue;
      if (chosen == connections.end() || std::pair(slot.headStarted, slot.waitingSince) <
                                             std::pair(chosen->second.headStarted, chosen->second.waitingSince)) {
        chosen = it;
      }
    }
    return chosen;
  }

  size_t liveConnections() const {
    // Evicted slots stay in the map until their thread erases them, so map size minus this gives
    // the number of connections still ending.
    return static_cast<size_t>(std::count_if(connections.begin(), connections.end(), [](const auto& c) { return !c.second.evicted; }));
  }

  // Runs when the last owner lets go: the server object, the accept thread, or the last connection
  // thread.
  ~State() {
    for (int fd : listeners) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

namespace {

using State = PageServer::State;

struct ParsedRequest {
  PageRequest request;
  bool http11 = true;
  bool keepAlive = true;
  bool chunked = false;
  uint64_t contentLength = 0;
  bool expectContinue = false;
};

// One client connection, served on a thread of its own until it closes.
class Connection {
 public:
  Connection(int fd, std::shared_ptr<State> state) : fd_(fd), state_(std::move(state)) {}

  // Stops when serveOne reports the connection done: peer closed, timeout, refusal, eviction or a
  // response without keep-alive.
  void serve() {
    while (serveOne()) {
    }
  }

 private:
  // Waits for more bytes; false on end of stream, error or silence longer than the timeout.
  bool fill(int timeoutMs) {
    // Each call appends the bytes of at most one recv of up to 16 KiB. An eviction's shutdown
    // makes recv return 0, which also yields false.
    pollfd p{fd_, POLLIN, 0};
    while (true) {
      const int ready = ::poll(&p, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // Tells whether the connection may go on; under the server's lock, since the accepting thread
  // may take the connection over while it waits.
  bool updateSlot(const std::function<void(State::Slot&)>& change) {
    // When the slot is gone or evicted the change is not applied and the caller ends the
    // connection.
    std::lock_guard lock(state_->mu);
    const auto it = state_->connections.find(fd_);
    if (it == state_->connections.end() || it->second.evicted) return false;
    change(it->second);
    return true;
  }

  // Reads one request and answers it; false when the connection is done.
  bool serveOne() {
    using Clock = std::chrono::steady_clock;
    // Each request begins idle and evictable, timed from now.
    if (!updateSlot([](State::Slot& slot) {
          slot.answering = false;
          slot.headStarted = false;
          slot.waitingSince = Clock::now();
        })) {
      return false;
    }
    // The head has a deadline of its own from its first byte on, so a client that trickles it
    // cannot hold the connection: silence alone is not what ends it.
    std::optional<Clock::time_point> deadline;
    // Starts the head deadline once, at the first byte, and marks the slot so it is chosen for
    // eviction only after idle connections.
    const auto beginHead = [&]() {
      if (deadline) return true;
      deadline = Clock::now() + std::chrono::milliseconds(state_->limits.headDeadlineMs);
      return updateSlot([](State::Slot& slot) { slot.headStarted = true; });
    };
    // Before any byte the wait is the 120 s idle timeout. After the first byte it is the smaller
    // of the remaining head deadline and 30 s; for example with a 10 000 ms deadline and 3 200 ms
    // gone, at most 6 800 ms.
    const auto waitForHead = [&]() {
      if (!deadline && buffer_.empty()) return fill(kIdleTimeoutMs);
      if (!beginHead()) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      return left > 0 && fill(static_cast<int>(std::min<long long>(left, kRequestTimeoutMs)));
    };
    const auto headTimedOut = [&]() { return deadline && Clock::now() >= *deadline; };
    const HttpFailure tooSlow{408, fmt::format("request head not complete within {} ms\n", state_->limits.headDeadlineMs)};

    // Empty lines before a request line are tolerated.
    size_t start = 0;
    while (true) {
      while (start < buffer_.size() && (buffer_[start] == '\r' || buffer_[start] == '\n')) ++start;
      if (start < buffer_.size()) break;
      // Line ends alone are dropped as they come, but count as the head's beginning.
      if (!buffer_.empty() && !beginHead()) return false;
      buffer_.clear();
      start = 0;
      // Only a head that ran out of its deadline gets a 408; any other failure closes the
      // connection without a reply.
      if (!waitForHead()) return headTimedOut() ? refuse(tooSlow) : false;
    }
    buffer_.erase(0, start);

    size_t headEnd = std::string::npos;
    size_t searched = 0;
    while (true) {
      // Both the CRLF ending "\n\r\n" and the bare LF ending "\n\n" are accepted, and the earlier
      // one wins; npos is the largest value, so a missing one never wins. For "GET /
      // HTTP/1.1\r\nHost: h\r\n\r\n", headEnd lies just past the final CRLF.
      const size_t crlf = buffer_.find("\n\r\n", searched);
      const size_t lf = buffer_.find("\n\n", searched);
      if (crlf != std::string::npos || lf != std::string::npos) {
        headEnd = crlf < lf ? crlf + 3 : lf + 2;
        break;
      }
      // The terminator may first appear after the limit in the same read, so headEnd is checked
      // against the limit again below.
      if (buffer_.size() > state_->limits.maxHeadBytes) break;
      // The search resumes two bytes before the end, so a terminator split across two reads is
      // still found.
      searched = buffer_.size() >= 2 ? buffer_.size() - 2 : 0;
      if (!waitForHead()) return headTimedOut() ? refuse(tooSlow) : false;
    }
    if (headEnd == std::string::npos || headEnd > state_->limits.maxHeadBytes) {
      return refuse({431, fmt::format("request header fields too large: the limit is {} bytes\n",
                                      state_->limits.maxHeadBytes)});
    }
    // From here the connection is never evicted, because it is being answered.
    if (!updateSlot([](State::Slot& slot) { slot.answering = true; })) return false;

    auto parsed = parseHead(std::string_view(buffer_).substr(0, headEnd));
    buffer_.erase(0, headEnd);
    if (!parsed) return refuse(parsed.error());

    // 100 Continue is sent only to HTTP/1.1 clients that announce a body.
    if (parsed->expectContinue && parsed->http11 && (parsed->chunked || parsed->contentLength > 0)) {
      if (!sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    auto body = parsed->chunked ? readChunkedBody() : readBody(parsed->contentLength);
    if (!body) {
      if (body.error().status == 0) return false;  // the client went away mid-body
      return refuse(body.error());
    }
    parsed->request.body = std::move(*body);
    // Bytes past this request stay in buffer_ and start the next, pipelined request.
    return answer(*parsed);
  }

  std::expected<ParsedRequest, HttpFailure> parseHead(std::string_view head) const {
    std::vector<std::string_view> lines;
    // Blank lines are dropped and line ends may be CRLF or LF; header order is kept.
    while (!head.empty()) {
      const size_t newline = head.find('\n');
      std::string_view line = head.substr(0, newline);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) lines.push_back(line);
      if (newline == std::string_view::npos) break;
      head.remove_prefix(newline + 1);
    }
    if (lines.empty()) return std::unexpected(HttpFailure{400, "bad request: no request line\n"});

    ParsedRequest parsed;
    HeaderList& headers = parsed.request.headers;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      const size_t colon = line.find(':');
      // A folded continuation line, which starts with a blank, has no token before its colon and
      // is rejected, as is a line without a colon.
      if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        return std::unexpected(HttpFailure{400, "bad request: malformed header field\n"});
      }
      const std::string_view value = trimSpaceTab(line.substr(colon + 1));
      // A bare CR or a NUL inside a value is rejected.
      if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
        return std::unexpected(HttpFailure{400, "bad request: malformed header field\n"});
      }
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }

    // Nothing is looked at before the request has shown it is meant for this server.
    int hostCount = 0;
    bool hostMatches = false;
    for (const auto& [name, value] : headers) {
      if (!equalsIgnoreCaseAscii(name, "Host")) continue;
      ++hostCount;
      // Exactly one Host is required, and it must equal "label.localhost:port" ignoring case; a
      // missing port, another port or a second Host gets 421.
      hostMatches = equalsIgnoreCaseAscii(value, state_->host);
    }
    if (hostCount != 1 || !hostMatches) {
      return std::unexpected(HttpFailure{421, "misdirected request: this server answers only the launcher window\n"});
    }

    const std::string_view requestLine = lines[0];
    // The method ends at the first space and the version starts after the last, so the target lies
    // between them and must contain no space; for example "GET /a?b=1 HTTP/1.1".
    const size_t firstSpace = requestLine.find(' ');
    const size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
      return std::unexpected(HttpFailure{400, "bad request: malformed request line\n"});
    }
    const std::string_view method = requestLine.substr(0, firstSpace);
    const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(lastSpace + 1);
    // Only origin-form targets are accepted; absolute URLs and "*" fail the leading '/' test.
    if (!isToken(method) || target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos) {
      return std::unexpected(HttpFailure{400, "bad request: malformed request line\n"});
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      return std::unexpected(HttpFailure{505, "HTTP version not supported\n"});
    }
    parsed.http11 = version == "HTTP/1.1";

    const size_t question = target.find('?');
    // Only the path is decoded. The query stays raw, and rawPath keeps the escapes for a proxy to
    // pass on.
    const auto path = percentDecode(target.substr(0, question));
    if (!path) return std::unexpected(HttpFailure{400, "bad request: malformed path\n"});
    parsed.request.method = std::string(method);
    parsed.request.path = *path;
    parsed.request.rawPath = std::string(target.substr(0, question));
    if (question != std::string_view::npos) parsed.request.query = std::string(target.substr(question + 1));

    const std::string connection = headerValue(headers, "Connection");
    // HTTP/1.0 always closes; HTTP/1.1 stays open unless Connection lists "close".
    parsed.keepAlive = parsed.http11 && !hasToken(connection, "close");
    parsed.expectContinue = equalsIgnoreCaseAscii(headerValue(headers, "Expect"), "100-continue");

    std::optional<uint64_t> length;
    bool sawTransferEncoding = false;
    for (const auto& [name, value] : headers) {
      if (equalsIgnoreCaseAscii(name, "Transfer-Encoding")) {
        // Only one Transfer-Encoding header whose whole value is "chunked" is accepted; any other
        // coding, or a repeated header, gets 501.
        if (sawTransferEncoding || !equalsIgnoreCaseAscii(value, "chunked")) {
          return std::unexpected(HttpFailure{501, "transfer coding not supported\n"});
        }
        sawTransferEncoding = true;
      } else if (equalsIgnoreCaseAscii(name, "Content-Length")) {
        std::string_view list = value;
        while (true) {
          const size_t comma = list.find(',');
          const std::string_view item = trimSpaceTab(list.substr(0, comma));
          // A value of more than 18 digits must exceed any body limit, so it is reported as 413
          // rather than as malformed.
          if (!item.empty() && item.size() > 18 &&
              std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::unexpected(tooLarge());
          }
          const auto n = parseDecimal(item);
          // Repeated values must agree: "5, 5" gives 5, while "5, 6" or an empty item gives 400.
          if (!n || (length && *length != *n)) {
            return std::unexpected(HttpFailure{400, "bad request: malformed Content-Length\n"});
          }
          length = n;
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
    }
    // Both framings at once make the body's end ambiguous, so the request is refused.
    if (sawTransferEncoding && length) {
      return std::unexpected(HttpFailure{400, "bad request: both Content-Length and Transfer-Encoding\n"});
    }
    parsed.chunked = sawTransferEncoding;
    parsed.contentLength = length.value_or(0);
    if (parsed.contentLength > state_->limits.maxBodyBytes) return std::unexpected(tooLarge());
    return parsed;
  }

  HttpFailure tooLarge() const {
    return {413, fmt::format("request body too large: the limit is {} bytes\n", state_->limits.maxBodyBytes)};
  }

  // Status 0 in the failure: the connection ended before the body was whole.
  std::expected<std::string, HttpFailure> readBody(uint64_t length) {
    while (buffer_.size() < length) {
      if (!fill(kRequestTimeoutMs)) return std::unexpected(HttpFailure{0, ""});
    }
    std::string body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return body;
  }

  // A line of the chunked framing (size line or trailer), without its line end.
  std::expected<std::string, HttpFailure> readFramingLine() {
    while (true) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // A chunk line longer than the head limit with no newline in sight ends the request with
      // 400.
      if (buffer_.size() > state_->limits.maxHeadBytes) {
        return std::unexpected(HttpFailure{400, "bad request: malformed chunked body\n"});
      }
      if (!fill(kRequestTimeoutMs)) return std::unexpected(HttpFailure{0, ""});
    }
  }

  std::expected<std::string, HttpFailure> readChunkedBody() {
    std::string body;
    while (true) {
      auto sizeLine = readFramingLine();
      if (!sizeLine) return std::unexpected(sizeLine.error());
      // Chunk extensions after ';' are ignored; for example "1a;x=y" gives 26. At most 15 hex
      // digits keeps the size far from overflowing.
      const std::string_view digits = trimSpaceTab(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
      if (digits.empty() || digits.size() > 15) {
        return std::unexpected(HttpFailure{400, "bad request: malformed chunked body\n"});
      }
      uint64_t size = 0;
      for (char c : digits) {
        const int v = hexValue(c);
        if (v < 0) return std::unexpected(HttpFailure{400, "bad request: malformed chunked body\n"});
        size = size * 16 + static_cast<uint64_t>(v);
      }
      if (size == 0) break;
      // The running total is checked before the chunk is read, so an oversized chunk is refused
      // without waiting for its data.
      if (body.size() + size > state_->limits.maxBodyBytes) return std::unexpected(tooLarge());
      auto data = readBody(size);
      if (!data) return data;
      body += *data;
      auto end = readFramingLine();
      if (!end) return std::unexpected(end.error());
      // Each chunk's data must be followed directly by an empty line.
      if (!end->empty()) return std::unexpected(HttpFailure{400, "bad request: malformed chunked body\n"});
    }
    size_t trailerBytes = 0;
    while (true) {  // trailer fields are read and dropped
      auto line = readFramingLine();
      if (!line) return std::unexpected(line.error());
      if (line->empty()) return body;
      trailerBytes += line->size();
      if (trailerBytes > state_->limits.maxHeadBytes) {
        return std::unexpected(HttpFailure{431, "request trailer fields too large\n"});
      }
    }
  }

  std::optional<EmbeddedFile> findFile(const std::string& path) const {
    // The decoded path is used: "/" maps to "index.html", and "/a%20b.css" looks up "a b.css".
    const auto it = state_->files.find(path == "/" ? std::string_view("index.html") : std::string_view(path).substr(1));
    if (it == state_->files.end()) return std::nullopt;
    return EmbeddedFile{it->first, it->second};
  }

  bool answer(ParsedRequest& parsed) {
    PageResponse response;
    const PageRequest& request = parsed.request;
    // A frame never gets the launcher page's files: a link the proxy did not map must not open a
    // second launcher inside the website's frame. The web view names a frame's navigation so.
    const std::string destination = toLowerAscii(headerValue(request.headers, "Sec-Fetch-Dest"));
    // Frame navigations skip the files and go to the fallback or to 404.
    const bool frameNavigation = destination == "iframe" || destination == "frame";
    // Only GET is served from the files; HEAD and every other method go to the fallback or get
    // 404.
    const auto file = request.method == "GET" && !frameNavigation ? findFile(request.path) : std::nullopt;
    if (file) {
      response.headers = {{"Content-Type", std::string(pageContentType(file->path))},
                          {"Cache-Control", "no-cache"},
                          {"X-Content-Type-Options", "nosniff"}};
      response.body = std::string(file->data);
    } else if (!state_->fallback) {
      response.status = 404;
      response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      response.body = "not found\n";
    } else {
      try {
        // An exception from the handler becomes a 500 reply, and the connection is closed.
        state_->fallback(request, response);
      } catch (const std::exception& e) {
        return refuse({500, fmt::format("internal error: {}\n", e.what())});
      } catch (...) {
        return refuse({500, "internal error\n"});
      }
    }
    return writeResponse(parsed, response);
  }

  bool writeResponse(const ParsedRequest& parsed, PageResponse& response) {
    const bool head = parsed.request.method == "HEAD";
    // HEAD, 204, 304 and 1xx replies never carry a body, even when the handler set one.
    const bool bodyless = head || response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
    std::optional<uint64_t> declaredLength;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhrase(response.status));
    for (const auto& [name, value] : response.headers) {
      if (equalsIgnoreCaseAscii(name, "Content-Length")) {
        // The handler's Content-Length is not copied; it only declares the length of a streamed
        // body or of a HEAD reply. An unparsable value counts as absent.
        declaredLength = parseDecimal(trimSpaceTab(value));
        continue;
      }
      if (isFramingHeader(name) || !isWritableHeader(name, value)) continue;
      out += name + ": " + value + "\r\n";
    }

    bool keepAlive = parsed.keepAlive;
    // A whole body is framed by its length. A stream is framed by the declared length, by chunks
    // on HTTP/1.1, or otherwise by closing the connection.
    enum class Framing { None, Length, Chunked, Close } framing = Framing::None;
    if (bodyless) {
      // A HEAD answer tells the length the body would have had.
      if (head && declaredLength) {
        out += fmt::format("Content-Length: {}\r\n", *declaredLength);
      } else if (head && !response.streamBody) {
        out += fmt::format("Content-Length: {}\r\n", response.body.size());
      }
    } else if (!response.streamBody) {
      framing = Framing::Length;
      out += fmt::format("Content-Length: {}\r\n", response.body.size());
    } else if (declaredLength) {
      framing = Framing::Length;
      out += fmt::format("Content-Length: {}\r\n", *declaredLength);
    } else if (parsed.http11) {
      framing = Framing::Chunked;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      framing = Framing::Close;
      keepAlive = false;
    }
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

    // A bodyless reply never calls streamBody, even when one was set.
    if (framing == Framing::None || !response.streamBody) {
      if (framing == Framing::Length) out += response.body;
      // The result is also the keep-alive decision, so serve goes on to the next request only when
      // it is true.
      return sendAll(fd_, out) && keepAlive;
    }
    if (!sendAll(fd_, out)) return false;

    uint64_t written = 0;
    bool sinkFailed = false;
    const BodySink sink = [&](std::string_view data) {
      if (sinkFailed) return false;
      // An empty piece is skipped, because a zero-size chunk would end the chunked body early.
      if (data.empty()) return true;
      std::string piece;
      if (framing == Framing::Chunked) {
        // The size is in hex: a 300-byte piece goes out as "12c\r\n", the data, then "\r\n".
        piece = fmt::format("{:x}\r\n", data.size());
        piece += data;
        piece += "\r\n";
      } else if (framing == Framing::Length && written + data.size() > *declaredLength) {
        sinkFailed = true;  // more than the handler announced: the client must not take it as whole
        return false;
      }
      written += data.size();
      if (!sendAll(fd_, piece.empty() ? data : std::string_view(piece))) sinkFailed = true;
      return !sinkFailed;
    };
    bool complete = false;
    try {
      complete = response.streamBody(sink);
    } catch (...) {
      complete = false;
    }
    if (!complete || sinkFailed) return false;  // closing without the end tells the client the body broke
    // A stream that ends short of its declared length closes the connection, so the client sees a
    // truncated body.
    if (framing == Framing::Length) return written == *declaredLength && keepAlive;
    if (framing == Framing::Chunked) return sendAll(fd_, "0\r\n\r\n") && keepAlive;
    // Close framing marks the body's end by closing the connection.
    return false;
  }

  // Answers with a plain-text error and ends the connection.
  bool refuse(const HttpFailure& failure) {
    const std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        failure.status, reasonPhrase(failure.status), failure.text.size(), failure.text);
    if (sendAll(fd_, out)) lingerBeforeClose();
    return false;
  }

  // Reads and drops what the client is still sending for a while, so that closing does not reset
  // the connection before the client has read the error reply.
  void lingerBeforeClose() {
    ::shutdown(fd_, SHUT_WR);
    size_t dropped = 0;
    char chunk[16384];
    pollfd p{fd_, POLLIN, 0};
    // Bounded in time as well: a client that trickles would otherwise keep it going.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The draining is bounded to 1 MiB, 2 s overall, and 1 s of silence per wait.
    while (dropped < 1024 * 1024 && std::chrono::steady_clock::now() < until && ::poll(&p, 1, 1000) > 0) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

  // The socket is closed by serveConnection, not by Connection.
  int fd_;
  std::shared_ptr<State> state_;
  std::string buffer_;
};

void serveConnection(int fd, std::shared_ptr<State> state) {
  // serve runs to the end before the slot is removed and the socket closed.
  Connection(fd, state).serve();
  {
    std::lock_guard lock(state->mu);
    // The slot is erased before the socket is closed, so a new accept that gets the same fd number
    // cannot find an old slot still in the table.
    state->connections.erase(fd);
  }
  state->connectionEnded.notify_all();
  ::close(fd);
}

// Below the connection limit, or brought below it by ending a connection that waits for a request.
// Waits a little while too many taken-over connections are still ending; false when there is no room.
bool makeRoom(State& state) {
  // Example: with a limit of 8 and 8 live connections, the longest-waiting idle one is evicted and
  // room is reported. If 4 evicted threads are still ending, it waits up to 20 ms for one of them
  // to finish.
  std::unique_lock lock(state.mu);
  const auto ending = [&state] { return state.connections.size() - state.liveConnections(); };
  if (ending() >= kEndingConnections) {
    state.connectionEnded.wait_for(lock, std::chrono::milliseconds(20), [&] { return ending() < kEndingConnections; });
    if (ending() >= kEndingConnections) return false;
  }
  if (state.liveConnections() < state.limits.maxConnections) return true;
  const auto victim = state.evictable();
  if (victim == state.connections.end()) return false;
  victim->second.evicted = true;
  ::shutdown(victim->first, SHUT_RDWR);
  return true;
}

void acceptLoop(std::shared_ptr<State> state) {
  std::vector<pollfd> polls;
  for (int fd : state->listeners) polls.push_back({fd, POLLIN, 0});
  polls.push_back({state->wakeFd, POLLIN, 0});
  while (true) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the eventfd means the destructor asked the loop to stop.
    if (polls.back().revents != 0) return;
    // Without room nothing is accepted. Waiting clients stay in the listen backlog, and the
    // level-triggered poll reports them again after the sleep.
    if (!makeRoom(*state)) {
      // Every connection is being answered, or taken-over ones are still ending: new ones wait in
      // the queue until one ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (size_t i = 0; i + 1 < polls.size(); ++i) {
      if ((polls[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // With the descriptor table full, the short sleep keeps the loop from spinning on the same
        // pending connection.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const timeval sendTimeout{kSendTimeoutSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
      {
        std::lock_guard lock(state->mu);
        // Checked under the lock, so a socket accepted while the destructor runs is closed instead
        // of being registered after the destructor's shutdown sweep.
        if (state->stopping) {
          ::close(fd);
          return;
        }
        state->connections.emplace(fd, State::Slot{});
      }
      // The thread gets its own shared_ptr, so State outlives the server object for as long as the
      // thread runs.
      std::thread(serveConnection, fd, state).detach();
    }
  }
}

Error socketError(std::string_view operation) {
  // Reads errno, so it must be called before anything else can change errno.
  return Error{fmt::format("page server: {}: {}", operation, std::strerror(errno))};
}

// A listening socket on the loopback address of one family; errno tells why when it fails.
int listenOnLoopback(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int bound;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved around close so the caller still sees why bind or listen failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // Reads the address as sockaddr_in, so it is used only on the IPv4 listener; it gives 0 when
  // getsockname fails.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

std::string_view pageContentType(std::string_view path) {
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"ico", "image/x-icon"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
      {"wasm", "application/wasm"}};
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // An extension counts only after the last slash, and case is ignored: "A.JS" is JavaScript,
  // while "v1.2/file" has none and gets application/octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto it = types.find(toLowerAscii(path.substr(dot + 1)));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

Result<std::unique_ptr<PageServer>> PageServer::start(std::vector<EmbeddedFile> files, PageHandler fallback,
                                                      PageServerLimits limits) {
  const auto secret = newSecret();
  if (!secret) return fail("page server: no random bytes for the host name");

  auto state = std::make_shared<State>();
  for (const EmbeddedFile& file : files) state->files.emplace(std::string(file.path), file.data);
  state->fallback = std::move(fallback);
  state->limits = limits;

  // Both loopback families on one port: a name under .localhost resolves to ::1 first, and no other
  // program may hold that port there while the server holds it on 127.0.0.1.
  int port = 0;
  // Each attempt binds a new ephemeral IPv4 port and tries the same port on ::1. If ::1 is taken,
  // the IPv4 socket is closed and the next attempt starts; if the host lacks IPv6 loopback, IPv4
  // alone is kept. After 20 failures the error names ::1.
  for (int attempt = 0; attempt < kBindAttempts && state->listeners.empty(); ++attempt) {
    const int v4 = listenOnLoopback(AF_INET, 0);
    if (v4 < 0) return std::unexpected(socketError("listen on 127.0.0.1"));
    port = boundPort(v4);
    const int v6 = listenOnLoopback(AF_INET6, port);
    if (v6 >= 0) {
      state->listeners = {v4, v6};
    } else if (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) {
      state->listeners = {v4};  // this host has no IPv6 loopback
    } else {
      ::close(v4);
    }
  }
  if (state->listeners.empty()) return std::unexpected(socketError("listen on ::1"));

  // The random label makes the host differ at every start, and parseHead answers only requests
  // that name it.
  state->host = fmt::format("{}.localhost:{}", *secret, port);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (state->wakeFd < 0) return std::unexpected(socketError("eventfd"));
  state->acceptThread = std::thread(acceptLoop, state);

  std::unique_ptr<PageServer> server(new PageServer());
  server->state_ = std::move(state);
  server->port_ = port;
  return server;
}

// Connection threads are not joined; once shut down they end by themselves, each still holding
// State.
PageServer::~PageServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (const auto& [fd, slot] : state_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(state_->wakeFd, &one, sizeof one);
  if (state_->acceptThread.joinable()) state_->acceptThread.join();
}

const std::string& PageServer::host() const { return state_->host; }
