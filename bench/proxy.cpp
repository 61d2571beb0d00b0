// Embedded website proxy benchmarks:
// - HTML rewriting throughput (MB/s) for a 1 MB and a 10 MB document, in UTF-8 and in GBK: a page of
//   plain shape, which takes the one-pass rewriting, and the same page through the document tree, as
//   a page of any other shape is rewritten, beside gumbo's parse of the same bytes alone;
// - the latency the proxy adds to a small request, against a direct request to the same local
//   website in the same run: through the handler alone, and through the page server as the web view
//   reaches it.
//   ninja -C <build> bench_proxy && <build>/bench_proxy
#include <curl/curl.h>
#include <fmt/format.h>
#include <gumbo.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/plain_html_rewrite.h"
#include "embedded_proxy/proxy.h"
#include "platform/shell/page_server.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// A page of the kind an operator's website has: news items with Chinese text, links of every kind,
// images, inline styles and a script now and then.
std::string makeDocument(size_t size) {
  std::string html =
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>苍翎云阙 官方网站</title>"
      "<link rel=\"stylesheet\" href=\"/static/site.css\"><script src=\"/static/site.js\"></script></head><body>"
      "<div class=\"nav\"><a href=\"/\">首页</a><a href=\"/news/\">新闻</a><a href=\"http://127.0.0.1:47810/shop\">商城</a></div>";
  for (int i = 0; html.size() < size; ++i) {
    html += fmt::format(
        "<div class=\"item\" data-id=\"{0}\"><h3><a href=\"/news/{0}.html?from=list#top\">第{0}期 版本更新公告 &amp; 活动</a></h3>"
        "<img src=\"/img/news/{0}.png\" alt=\"配图\" style=\"width:120px\"><p>亲爱的玩家：新版本将于本周四维护后上线，"
        "届时将开放全新副本与跨服战场，敬请期待。Details &lt;in English&gt; follow.</p>"
        "<a href=\"https://forum.example.com/t/{0}\">论坛讨论</a> <a href=\"#comments\">评论</a></div>\n",
        i);
    if (i % 50 == 0) html += "<script>window.stats && stats.push({id: " + std::to_string(i) + ", ok: a < b});</script>\n";
  }
  return html + "</body></html>";
}

// MB/s of the best of `rounds` runs.
double throughput(size_t bytes, int rounds, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return static_cast<double>(bytes) / 1e6 / best;
}

const EmbeddedTarget& target() {
  static const EmbeddedTarget parsed = *parseEmbeddedTarget("http://127.0.0.1:47810/");
  return parsed;
}

void rewrite(const std::string& html) {
  if (auto out = rewriteEmbeddedHTML(html, target()); !out) {
    std::fprintf(stderr, "rewrite failed: %s\n", out.error().message.c_str());
    std::exit(1);
  }
}

void rewriteThroughTree(const std::string& html) {
  if (auto out = rewriteEmbeddedHTMLThroughTree(html, target()); !out) {
    std::fprintf(stderr, "rewrite failed: %s\n", out.error().message.c_str());
    std::exit(1);
  }
}

// The parser alone, with its own allocator: the ceiling for the rewriting.
void parseOnly(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  gumbo_destroy_output(&options, gumbo_parse_with_options(&options, html.data(), html.size()));
}

struct Stats {
  double median;
  double p99;
};

Stats stats(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// A libcurl client that keeps its connection open, as a browser does.
class Client {
 public:
  Client(const std::string& url, const std::string& host) {
    handle_ = curl_easy_init();
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard);
    if (!host.empty()) headers_ = curl_slist_append(headers_, ("Host: " + host).c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
  }
  void get() {
    long status = 0;
    if (curl_easy_perform(handle_) != CURLE_OK || (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      std::fprintf(stderr, "request failed (status %ld)\n", status);
      std::exit(1);
    }
  }

 private:
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
};

double timeMicros(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("== HTML rewriting ==\n");
  for (const auto& [label, size, rounds] : {std::tuple{"1 MB", size_t{1} << 20, 10}, std::tuple{"10 MB", size_t{10} << 20, 3}}) {
    const std::string utf8 = makeDocument(size);
    // The same page as a site in a legacy charset serves it: its bytes travel through the parser carried.
    const std::string gbk = *encodeGbk(utf8);
    for (const auto& [charset, html] : {std::pair{"UTF-8", &utf8}, std::pair{"GBK", &gbk}}) {
      if (!rewritePlainHTML(*html, target())) {
        std::fprintf(stderr, "the page is not of plain shape\n");
        return 1;
      }
      const double plain = throughput(html->size(), rounds, [&] { rewrite(*html); });
      const double tree = throughput(html->size(), rounds, [&] { rewriteThroughTree(*html); });
      const double parser = throughput(html->size(), rounds, [&] { parseOnly(*html); });
      std::printf("%-5s %-5s page: one pass %6.1f MB/s, through the tree %6.1f MB/s, gumbo parse alone %6.1f MB/s (best of %d)\n",
                  label, charset, plain, tree, parser, rounds);
    }
  }

  httplib::Server website;
  website.set_keep_alive_max_count(1000000);
  website.set_tcp_nodelay(true);  // as a production web server does: no Nagle delay between head and body
  website.Get("/api/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"server":"s1"})", "application/json");
  });
  const int port = website.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { website.listen_after_bind(); });
  while (!website.is_running()) std::this_thread::yield();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  const PageHandler proxy = newEmbeddedProxy(origin + "/");
  auto pageServer = PageServer::start({}, proxy);
  if (!pageServer) {
    std::fprintf(stderr, "page server: %s\n", pageServer.error().message.c_str());
    return 1;
  }
  Client direct(origin + "/api/ping", "");
  Client viaPageServer("http://127.0.0.1:" + std::to_string((*pageServer)->port()) + "/embedded/api/ping", (*pageServer)->host());
  const PageRequest request{"GET", "/embedded/api/ping", "", {{"Accept", "*/*"}}, "", "/embedded/api/ping"};
  const auto throughHandler = [&] {
    PageResponse response;
    proxy(request, response);
    std::string body;
    if (response.status != 200 || !response.streamBody([&](std::string_view piece) {
          body += piece;
          return true;
        })) {
      std::fprintf(stderr, "proxied request failed\n");
      std::exit(1);
    }
  };

  constexpr int kRequests = 1000;
  for (int i = 0; i < 50; ++i) direct.get(), throughHandler(), viaPageServer.get();  // warm up connections
  std::vector<double> directTimes, handlerTimes, pageServerTimes;
  for (int i = 0; i < kRequests; ++i) {
    directTimes.push_back(timeMicros([&] { direct.get(); }));
    handlerTimes.push_back(timeMicros(throughHandler));
    pageServerTimes.push_back(timeMicros([&] { viaPageServer.get(); }));
  }
  const Stats d = stats(directTimes), h = stats(handlerTimes), p = stats(pageServerTimes);
  std::printf("\n== latency of %d small requests (microseconds) ==\n", kRequests);
  std::printf("%-34s median %7.1f  p99 %7.1f\n", "direct (curl -> website)", d.median, d.p99);
  std::printf("%-34s median %7.1f  p99 %7.1f   added: median %+7.1f  p99 %+7.1f\n", "proxy handler -> website", h.median, h.p99,
              h.median - d.median, h.p99 - d.p99);
  std::printf("%-34s median %7.1f  p99 %7.1f   added: median %+7.1f  p99 %+7.1f\n", "curl -> page server -> proxy", p.median,
              p.p99, p.median - d.median, p.p99 - d.p99);

  pageServer->reset();
  website.stop();
  serving.join();
  return 0;
}
