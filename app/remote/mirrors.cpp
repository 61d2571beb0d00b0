#include "app/remote/mirrors.h"

#include <mutex>
#include <thread>

#include "app/app.h"
#include "platform/http_client.h"
#include "platform/text.h"

std::vector<std::string> App::getMirrorList() const {
  std::vector<std::string> list;
  for (const auto& mirror : cfg.Mirrors) {
    if (mirror.empty()) continue;
    list.push_back(trimTrailingSlashes(mirror));
  }
  if (list.empty() && !cfg.PatchBaseUrl.empty()) list.push_back(trimTrailingSlashes(cfg.PatchBaseUrl));
  return list;
}

Result<std::string> fetchTextFile(const std::string& baseUrl, const std::string& fileName, std::chrono::milliseconds timeout) {
  const std::string url = trimTrailingSlashes(baseUrl) + "/" + fileName;
  long status = 0;
  std::string body;
  // A response other than 200 is dropped at its headers, so its body is never read.
  const HttpStreamHandler handler{
      [&](long code, int64_t) {
        status = code;
        return code == 200;
      },
      [&](const char* data, size_t size) {
        body.append(data, size);
        return true;
      }};
  const auto outcome = httpGetStream(url, HttpOptions{timeout, 10}, handler);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == StreamOutcome::StoppedByHandler) return fail("HTTP {}", status);
  return body;
}

const MirrorResult* fastestResult(const std::vector<MirrorResult>& results) {
  const MirrorResult* best = nullptr;
  for (const auto& result : results) {
    if (result.url.empty()) continue;
    if (!best || result.elapsed < best->elapsed) best = &result;
  }
  return best;
}

MirrorChoice selectFastestAndFetch(const std::vector<std::string>& mirrors, const std::string& fileName) {
  if (mirrors.empty()) return {};
  const std::string name = fileName.empty() ? "version.txt" : fileName;

  // Results are appended in the order the attempts end; ties go to the one handed in first.
  std::mutex resultsMutex;
  std::vector<MirrorResult> results;
  results.reserve(mirrors.size());
  std::vector<std::thread> attempts;
  attempts.reserve(mirrors.size());
  for (const auto& mirror : mirrors) {
    attempts.emplace_back([&resultsMutex, &results, &name, base = trimTrailingSlashes(mirror)] {
      const auto start = std::chrono::steady_clock::now();
      auto body = fetchTextFile(base, name, kMirrorTimeout);
      MirrorResult result;
      if (body) result = {base, std::move(*body), std::chrono::steady_clock::now() - start};
      std::lock_guard lock(resultsMutex);
      results.push_back(std::move(result));
    });
  }
  for (auto& attempt : attempts) attempt.join();

  const MirrorResult* best = fastestResult(results);
  if (!best) return {};
  return {best->url, best->content};
}
