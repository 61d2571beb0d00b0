#include "app/updates/download.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file_stream.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// libcurl's receive buffer is the one buffer of a download: each piece goes from it straight to the file.
constexpr long kDownloadBufferSize = 131072;
constexpr auto kReportInterval = std::chrono::milliseconds(300);
constexpr size_t kDigestBufferSize = 256 * 1024;

// The state of one download between the HTTP client's callbacks.
class DownloadSink {
 public:
  DownloadSink(const fs::path& destination, const DownloadProgress& progress)
      : destination_(destination), progress_(progress) {}

  bool onResponse(long status, int64_t contentLength) {
    status_ = status;
    if (status != 200) return false;
    auto created = OutputFile::create(destination_);
    if (!created) {
      failure_ = created.error();
      return false;
    }
    file_.emplace(std::move(*created));
    total_ = contentLength;
    lastReport_ = Clock::now();
    return true;
  }

  bool onBody(const char* data, size_t size) {
    const WriteOutcome written = file_->write(data, size);
    if (!written.status) {
      failure_ = written.status.error();
      return false;
    }
    received_ += static_cast<int64_t>(size);
    const Clock::time_point now = Clock::now();
    if (now - lastReport_ >= kReportInterval || (total_ > 0 && received_ >= total_)) {
      const double seconds = std::chrono::duration<double>(now - lastReport_).count();
      if (seconds > 0) {
        report(static_cast<double>(received_ - receivedAtReport_) / seconds);
        lastReport_ = now;
        receivedAtReport_ = received_;
      }
    }
    return true;
  }

  Result<> finish(const Result<StreamOutcome>& outcome, const std::string& url) {
    if (!outcome) return std::unexpected(outcome.error());
    if (failure_) return std::unexpected(*failure_);
    if (*outcome == StreamOutcome::StoppedByHandler) return fail("HTTP {}: {}", status_, url);
    report(0);
    (void)file_->close();  // the checksum that follows every download judges the content
    return {};
  }

 private:
  void report(double rate) const {
    if (progress_) progress_(received_, total_, rate);
  }

  const fs::path& destination_;
  const DownloadProgress& progress_;
  long status_ = 0;
  std::optional<OutputFile> file_;
  std::optional<Error> failure_;
  int64_t total_ = -1;
  int64_t received_ = 0;
  int64_t receivedAtReport_ = 0;
  Clock::time_point lastReport_;
};

}  // namespace

Result<> downloadWithProgress(const std::string& url, const fs::path& destination, const DownloadProgress& progress) {
  HttpOptions options;  // no overall time limit: a download lasts as long as the transfer needs
  options.receiveBufferSize = kDownloadBufferSize;
  DownloadSink sink(destination, progress);
  HttpStreamHandler handler{[&](long status, int64_t length) { return sink.onResponse(status, length); },
                            [&](const char* data, size_t size) { return sink.onBody(data, size); }};
  return sink.finish(httpGetStream(url, options, handler), url);
}

std::string computeMd5(const fs::path& path) {
  auto file = InputFile::open(path);
  if (!file) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
  std::vector<char> buffer(kDigestBufferSize);
  // A read error ends the digest early; the sum then cannot match the expected one.
  while (true) {
    const auto n = file->read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool checksumsMatch(std::string_view computed, std::string_view expected) {
  return toLowerUnicode(computed) == toLowerUnicode(expected);
}

std::string formatBytes(double value) {
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = kKiB * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  if (value >= kGiB) return fmt::format("{:.1f} GB", value / kGiB);
  if (value >= kMiB) return fmt::format("{:.1f} MB", value / kMiB);
  if (value >= kKiB) return fmt::format("{:.1f} KB", value / kKiB);
  return fmt::format("{:.0f} B", value);
}

double downloadPercent(int64_t received, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<double>(received) / static_cast<double>(total) * 100;
}

std::string rateText(double rate) { return formatBytes(rate) + "/s"; }
