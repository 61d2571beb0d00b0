#include "embedded_proxy/upstream.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "embedded_proxy/proxy_headers.h"
#include "platform/text.h"

struct UpstreamClient::State {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Idle multi handles: each keeps the connections of its last exchanges open for the next one.
  std::mutex poolMutex;
  std::vector<CURLM*> idle;

  State() {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)global;
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  ~State() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<State*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<State*>(self)->locks[static_cast<size_t>(data)].unlock();
  }

  CURLM* takeMulti() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  void giveBack(CURLM* multi) {
    constexpr size_t kMaxIdle = 16;
    {
      std::lock_guard guard(poolMutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }
};

UpstreamClient::UpstreamClient() : state_(std::make_shared<State>()) {}
UpstreamClient::~UpstreamClient() = default;

namespace {

std::string_view trimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equalsIgnoreCaseAscii(header.first, name)) return true;
  }
  return false;
}

// The body arrives decoded, so the headers of a coded one would misdescribe it.
void describeDecodedBody(HeaderList& headers) {
  const std::string coding = headerValue(headers, "Content-Encoding");
  if (coding.empty() || equalsIgnoreCaseAscii(trimOws(coding), "identity")) return;
  removeHeader(headers, "Content-Encoding");
  removeHeader(headers, "Content-Length");
}

}  // namespace

// One curl transfer driven on the caller's thread. Body data is refused (paused) until the caller
// decides how to take it, so the response head is known before any of the body is read.
struct UpstreamExchange::Transfer {
  enum class Mode { AwaitHead, Collect, Stream };
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<UpstreamClient::State> client;
  UpstreamRequest request;
  UpstreamLimits limits;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  int status = 0;
  HeaderList headers;
  bool headComplete = false;

  Mode mode = Mode::AwaitHead;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Body bytes taken but not yet handed on: what a peek or a read collected.
  std::string collected;
  size_t collectLimit = 0;
  size_t collectUntil = 0;  // a peek stops driving once this much is collected
  bool overLimit = false;
  const BodySink* sink = nullptr;
  bool sinkRefused = false;
  Clock::time_point lastProgress = Clock::now();
  curl_off_t lastUploaded = 0;

  ~Transfer() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headerList);
    if (multi) client->giveBack(multi);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    t.lastProgress = Clock::now();
    const std::string_view line = trimOws(std::string_view(data, size * count));
    if (line.starts_with("HTTP/")) {
      // A new head: an interim (1xx) one is dropped when the final one begins.
      const size_t space = line.find(' ');
      t.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      t.headers.clear();
      t.headComplete = false;
    } else if (line.empty()) {
      t.headComplete = t.status >= 200;
      if (t.headComplete) describeDecodedBody(t.headers);
    } else if (data[0] == ' ' || data[0] == '\t') {
      if (!t.headers.empty()) t.headers.back().second += " " + std::string(line);  // obsolete line folding
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      t.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimOws(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t length = size * count;
    switch (t.mode) {
      case Mode::AwaitHead:
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;  // delivered again on resume
      case Mode::Collect:
        if (t.collectUntil > 0 && t.collected.size() >= t.collectUntil) {
          t.paused = true;  // a peek has what it wants; the rest waits for the next read
          return CURL_WRITEFUNC_PAUSE;
        }
        // Counted as the decoded bytes arrive, so a small coded body cannot unfold past the limit.
        if (t.collected.size() + length > t.collectLimit) {
          t.overLimit = true;
          return 0;
        }
        t.collected.append(data, length);
        t.lastProgress = Clock::now();
        return length;
      case Mode::Stream:
        if (!(*t.sink)(std::string_view(data, length))) {
          t.sinkRefused = true;
          return 0;
        }
        t.lastProgress = Clock::now();  // time spent waiting on the page is not the website's silence
        return length;
    }
    return 0;
  }

  // An upload that moves counts as progress too.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(self);
    if (uploaded != t.lastUploaded) {
      t.lastUploaded = uploaded;
      t.lastProgress = Clock::now();
    }
    return 0;
  }

  void configure() {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, client->share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine, with the shared jar
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Whatever coding the website uses although none was asked for is decoded here (the request
    // names none: its Accept-Encoding is removed below), so the page never gets a coded body.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    for (const auto& [name, value] : request.headers) {
      // "Name;" is how curl sends a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList = curl_slist_append(headerList, line.c_str());
    }
    // Headers curl would add by itself; "Name:" removes them.
    headerList = curl_slist_append(headerList, "Expect:");
    headerList = curl_slist_append(headerList, "Accept-Encoding:");
    if (!hasHeader(request.headers, "Accept")) headerList = curl_slist_append(headerList, "Accept:");
    if (!hasHeader(request.headers, "Content-Type")) headerList = curl_slist_append(headerList, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      return;
    }
    if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH" || !request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  bool hasCollectedEnough() const { return mode == Mode::Collect && collectUntil > 0 && (paused || collected.size() >= collectUntil); }

  // Runs the transfer until it ends, or, while awaiting the head, until the body begins, or, while
  // peeking, until enough is collected. Ends it when the website stays silent too long.
  void drive() {
    lastProgress = Clock::now();
    while (!done) {
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        done = true;
        result = CURLE_RECV_ERROR;
        snprintf(errorText, sizeof errorText, "%s", curl_multi_strerror(code));
        break;
      }
      int queued = 0;
      while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          result = message->data.result;
        }
      }
      if (done || (mode == Mode::AwaitHead && paused) || hasCollectedEnough()) break;
      const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress).count();
      if (silence >= limits.stallTimeoutMs) {
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        snprintf(errorText, sizeof errorText, "no data from the website for %ld ms", limits.stallTimeoutMs);
        break;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long>(1000, limits.stallTimeoutMs - silence)), nullptr);
    }
  }

  void resume(Mode next) {
    mode = next;
    if (done) return;
    paused = false;
    // Unpausing hands over the held data at once; a callback that refuses it ends the transfer here.
    if (const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT); code != CURLE_OK) {
      done = true;
      result = code;
      return;
    }
    drive();
  }

  std::string cause() const {
    if (overLimit) return fmt::format("the body is larger than {} bytes", collectLimit);
    return errorText[0] ? errorText : curl_easy_strerror(result);
  }

  // Names the website's URL without its query, which may carry what the player typed.
  Error failure() const {
    return Error{fmt::format("{} {}: {}", request.method, request.url.substr(0, request.url.find('?')), cause())};
  }
};

UpstreamExchange::UpstreamExchange(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
UpstreamExchange::~UpstreamExchange() = default;

Result<std::unique_ptr<UpstreamExchange>> UpstreamExchange::start(UpstreamClient& client, UpstreamRequest request,
                                                                  UpstreamLimits limits) {
  auto transfer = std::make_unique<Transfer>();
  transfer->client = client.state_;
  transfer->request = std::move(request);
  transfer->limits = limits;
  transfer->multi = client.state_->takeMulti();
  transfer->easy = curl_easy_init();
  if (!transfer->multi || !transfer->easy) return fail("cannot create an HTTP transfer");
  transfer->configure();
  curl_multi_add_handle(transfer->multi, transfer->easy);
  transfer->drive();
  if (!transfer->headComplete) {
    if (transfer->done && transfer->result == CURLE_OK) return wrap(transfer->failure().message, Error{"no response"});
    return std::unexpected(transfer->failure());
  }
  return std::unique_ptr<UpstreamExchange>(new UpstreamExchange(std::move(transfer)));
}

int UpstreamExchange::status() const { return transfer_->status; }
const HeaderList& UpstreamExchange::headers() const { return transfer_->headers; }

Result<std::string_view> UpstreamExchange::peekBody(size_t size) {
  Transfer& t = *transfer_;
  t.collectLimit = std::numeric_limits<size_t>::max();  // a peek pauses the transfer instead
  t.collectUntil = size;
  t.resume(Transfer::Mode::Collect);
  t.collectUntil = 0;
  if (t.done && t.result != CURLE_OK) return std::unexpected(t.failure());
  return std::string_view(t.collected);
}

Result<std::string> UpstreamExchange::readBody(size_t maxBytes) {
  Transfer& t = *transfer_;
  t.collectLimit = maxBytes;
  if (t.collected.size() > maxBytes) {
    t.overLimit = true;
    return std::unexpected(t.failure());
  }
  t.resume(Transfer::Mode::Collect);
  if (t.result != CURLE_OK) return std::unexpected(t.failure());
  return std::move(t.collected);
}

bool UpstreamExchange::streamBody(const BodySink& sink) {
  Transfer& t = *transfer_;
  if (!t.collected.empty()) {
    const std::string start = std::exchange(t.collected, {});
    if (!sink(start)) return false;
  }
  t.sink = &sink;
  t.resume(Transfer::Mode::Stream);
  return t.done && t.result == CURLE_OK && !t.sinkRefused;
}

std::string UpstreamExchange::failureCause() const {
  const Transfer& t = *transfer_;
  if (t.sinkRefused) return "the page stopped reading";
  return t.overLimit || t.result != CURLE_OK ? t.cause() : "";
}
