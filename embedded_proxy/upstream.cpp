#include "embedded_proxy/upstream.h"

#include <curl/curl.h>

#include <array>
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

  std::shared_ptr<UpstreamClient::State> client;
  UpstreamRequest request;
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
  std::string collected;
  const BodySink* sink = nullptr;
  bool sinkRefused = false;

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
        t.collected.append(data, length);
        return length;
      case Mode::Stream:
        if (!(*t.sink)(std::string_view(data, length))) {
          t.sinkRefused = true;
          return 0;
        }
        return length;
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

  // Runs the transfer until it ends, or, while awaiting the head, until the body begins.
  void drive() {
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
      if (done || (mode == Mode::AwaitHead && paused)) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void resume(Mode next) {
    mode = next;
    if (done) return;
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
    drive();
  }

  Error failure() const {
    return Error{fmt::format("{} {}: {}", request.method, request.url, errorText[0] ? errorText : curl_easy_strerror(result))};
  }
};

UpstreamExchange::UpstreamExchange(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
UpstreamExchange::~UpstreamExchange() = default;

Result<std::unique_ptr<UpstreamExchange>> UpstreamExchange::start(UpstreamClient& client, UpstreamRequest request) {
  auto transfer = std::make_unique<Transfer>();
  transfer->client = client.state_;
  transfer->request = std::move(request);
  transfer->multi = client.state_->takeMulti();
  transfer->easy = curl_easy_init();
  if (!transfer->multi || !transfer->easy) return fail("cannot create an HTTP transfer");
  transfer->configure();
  curl_multi_add_handle(transfer->multi, transfer->easy);
  transfer->drive();
  if (!transfer->headComplete) {
    if (transfer->done && transfer->result == CURLE_OK) return fail("{} {}: no response", transfer->request.method, transfer->request.url);
    return std::unexpected(transfer->failure());
  }
  return std::unique_ptr<UpstreamExchange>(new UpstreamExchange(std::move(transfer)));
}

int UpstreamExchange::status() const { return transfer_->status; }
const HeaderList& UpstreamExchange::headers() const { return transfer_->headers; }

Result<std::string> UpstreamExchange::readBody() {
  transfer_->resume(Transfer::Mode::Collect);
  if (transfer_->result != CURLE_OK) return std::unexpected(transfer_->failure());
  return std::move(transfer_->collected);
}

bool UpstreamExchange::streamBody(const BodySink& sink) {
  transfer_->sink = &sink;
  transfer_->resume(Transfer::Mode::Stream);
  return transfer_->done && transfer_->result == CURLE_OK && !transfer_->sinkRefused;
}
