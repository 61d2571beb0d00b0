#include "app/updates/download.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_stream.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// libcurl's receive buffer is the one buffer of a download: each piece goes from it straight to the file.
constexpr long kDownloadBufferSize = 131072;
constexpr auto kReportInterval = std::chrono::milliseconds(300);
constexpr size_t kDigestBufferSize = 256 * 1024;
// Received bytes waiting for the digests' thread.
constexpr size_t kDigestRingSize = 4 * 1024 * 1024;

// One running digest (MD5, SHA-256) fed piece by piece.
class Digest {
 public:
  explicit Digest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), algorithm, nullptr);
  }
  void update(const char* data, size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  // Lowercase hex digits of the digest; the digest cannot be fed afterwards.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return lowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The digests of a download, computed on a thread of their own from a bounded ring of the received
// bytes, so that hashing (the slowest step on a fast link) runs beside receiving and writing instead of
// after each piece. Without that thread it hashes in place.
class BackgroundDigests {
 public:
  explicit BackgroundDigests(bool withSha256) : ring_(kDigestRingSize), md5_(EVP_md5()) {
    if (withSha256) sha256_.emplace(EVP_sha256());
    try {
      hasher_ = std::thread([this] { hashUntilClosed(); });
    } catch (const std::system_error& error) {
      logWarning("download", "hashing on the receiving thread: {}", error.what());
    }
  }
  ~BackgroundDigests() { close(); }
  BackgroundDigests(const BackgroundDigests&) = delete;
  BackgroundDigests& operator=(const BackgroundDigests&) = delete;

  // Waits while the ring is full.
  void update(const char* data, size_t size) {
    if (!hasher_.joinable()) return hash(data, size);
    while (size > 0) {
      std::unique_lock lock(mutex_);
      roomFreed_.wait(lock, [&] { return added_ - hashed_ < ring_.size(); });
      const size_t at = added_ % ring_.size();
      const size_t piece = std::min({size, ring_.size() - (added_ - hashed_), ring_.size() - at});
      lock.unlock();
      // Only this thread writes, and the hasher reads no byte beyond `added_`.
      std::memcpy(ring_.data() + at, data, piece);
      lock.lock();
      added_ += piece;
      lock.unlock();
      bytesAdded_.notify_one();
      data += piece;
      size -= piece;
    }
  }

  // Once every byte is hashed; nothing may be added afterwards.
  PackageChecksums finish() {
    close();
    return PackageChecksums{md5_.hex(), sha256_ ? sha256_->hex() : ""};
  }

 private:
  void hash(const char* data, size_t size) {
    md5_.update(data, size);
    if (sha256_) sha256_->update(data, size);
  }

  void hashUntilClosed() {
    std::unique_lock lock(mutex_);
    while (true) {
      bytesAdded_.wait(lock, [&] { return added_ > hashed_ || closed_; });
      if (added_ == hashed_) return;
      const size_t at = hashed_ % ring_.size();
      const size_t piece = std::min(added_ - hashed_, ring_.size() - at);
      lock.unlock();
      hash(ring_.data() + at, piece);
      lock.lock();
      hashed_ += piece;
      roomFreed_.notify_one();
    }
  }

  void close() {
    if (!hasher_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    bytesAdded_.notify_one();
    hasher_.join();
  }

  std::vector<char> ring_;
  std::mutex mutex_;
  std::condition_variable bytesAdded_;
  std::condition_variable roomFreed_;
  size_t added_ = 0;   // bytes ever put into the ring
  size_t hashed_ = 0;  // bytes ever taken out of it
  bool closed_ = false;
  Digest md5_;
  std::optional<Digest> sha256_;
  std::thread hasher_;
};

// Refuses a declared length the file system cannot take, before the file is created, so a full disk
// fails at once instead of halfway with a write error.
Result<> requireFreeSpace(const fs::path& destination, int64_t length) {
  if (length <= 0) return {};
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  const auto free = freeSpace(folder);
  if (!free) return {};  // unknown space is no reason to refuse: the writes will tell
  // A file left by an earlier attempt is emptied first, so its space counts as free.
  std::error_code ec;
  const uintmax_t replaced = fs::file_size(destination, ec);
  const uint64_t available = *free + (ec ? 0 : replaced);
  if (static_cast<uint64_t>(length) <= available) return {};
  return fail("磁盘空间不足：需要 {}，可用 {}", formatBytes(static_cast<double>(length)),
              formatBytes(static_cast<double>(available)));
}

// The state of one download between the HTTP client's callbacks.
class DownloadSink {
 public:
  DownloadSink(const fs::path& destination, const DownloadProgress& progress, bool withSha256)
      : destination_(destination), progress_(progress), digests_(withSha256) {}

  bool onResponse(long status, int64_t contentLength) {
    status_ = status;
    if (status != 200) return false;
    if (auto room = requireFreeSpace(destination_, contentLength); !room) {
      failure_ = room.error();
      return false;
    }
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
    digests_.update(data, size);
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

  Result<PackageChecksums> finish(const Result<StreamOutcome>& outcome, const std::string& url) {
    if (!outcome) return std::unexpected(outcome.error());
    if (failure_) return std::unexpected(*failure_);
    if (*outcome == StreamOutcome::StoppedByHandler) return fail("HTTP {}: {}", status_, url);
    report(0);
    (void)file_->close();  // the checksum that follows every download judges the content
    return digests_.finish();
  }

  int64_t received() const { return received_; }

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
  BackgroundDigests digests_;
};

}  // namespace

std::string packageUrl(std::string_view baseUrl, std::string_view name) {
  // What may stand unencoded in a URL path: unreserved, sub-delimiters, ":", "@" and "/".
  return trimTrailingSlashes(baseUrl) + "/" + percentEncode(name, "-._~!$&'()*+,;=:@/");
}

Result<PackageChecksums> downloadWithProgress(const std::string& url, const fs::path& destination,
                                              const DownloadProgress& progress, bool withSha256) {
  HttpOptions options;  // no overall time limit: a download lasts as long as the transfer needs
  options.receiveBufferSize = kDownloadBufferSize;
  DownloadSink sink(destination, progress, withSha256);
  HttpStreamHandler handler{[&](long status, int64_t length) { return sink.onResponse(status, length); },
                            [&](const char* data, size_t size) { return sink.onBody(data, size); }};
  const Clock::time_point start = Clock::now();
  auto downloaded = sink.finish(httpGetStream(url, options, handler), url);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(sink.received()) / seconds : 0;
  if (downloaded) {
    logInfo("download", "{}: {} bytes in {:.2f} s, {}", url, sink.received(), seconds, rateText(rate));
  } else {
    logError("download", "{}: failed after {} bytes in {:.2f} s: {}", url, sink.received(), seconds,
             downloaded.error().message);
  }
  return downloaded;
}

std::string computeMd5(const fs::path& path) {
  auto file = InputFile::open(path);
  if (!file) return "";
  Digest md5(EVP_md5());
  std::vector<char> buffer(kDigestBufferSize);
  // A read error ends the digest early; the sum then cannot match the expected one.
  while (true) {
    const auto n = file->read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    md5.update(buffer.data(), *n);
  }
  return md5.hex();
}

bool checksumsMatch(std::string_view computed, std::string_view expected) {
  return toLowerUnicode(computed) == toLowerUnicode(expected);
}

bool downloadMatches(const std::string& url, const PackageChecksums& computed, const PackageChecksums& expected) {
  const bool md5 = checksumsMatch(computed.md5, expected.md5);
  const bool sha256 = expected.sha256.empty() || checksumsMatch(computed.sha256, expected.sha256);
  if (md5 && sha256) {
    logInfo("download", "{}: checksums match ({})", url, expected.sha256.empty() ? "MD5" : "MD5, SHA-256");
  } else {
    logError("download", "{}: checksum mismatch: MD5 {} (expected {}){}", url, computed.md5, expected.md5,
             expected.sha256.empty() ? "" : fmt::format(", SHA-256 {} (expected {})", computed.sha256, expected.sha256));
  }
  return md5 && sha256;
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
