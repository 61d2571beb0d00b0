/*
 * Fetches the remote version file from every configured mirror at once and keeps the fastest copy,
 * checking a detached Ed25519 signature file when keys are configured. getMirrorList builds the
 * base URLs from the config. selectFastestAndFetch starts one thread per mirror; each calls
 * fetchVersionFile, which reads the file through fetchTextFile and the size-capped streaming
 * fetchCapped, then reads and verifies "<name>.sig". The threads share a results vector and a
 * refusals vector under one mutex. Only after every thread is joined does fastestResult pick the
 * winner, and only the winner's serial is passed to acceptVersionFile.
 */
#include "app/remote/mirrors.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/text.h"

// Empty entries are skipped and trailing slashes trimmed, so joining with "/" later gives exactly
// one slash. PatchBaseUrl is used only when no non-empty mirror remains: two empty mirrors plus a
// non-empty PatchBaseUrl give a one-element list.
std::vector<std::string> App::getMirrorList() const {
  std::vector<std::string> list;
  for (const auto& mirror : cfg.Mirrors) {
    if (mirror.empty()) continue;
    list.push_back(trimTrailingSlashes(mirror));
  }
  if (list.empty() && !cfg.PatchBaseUrl.empty()) list.push_back(trimTrailingSlashes(cfg.PatchBaseUrl));
  return list;
}

// Keys that fail decodeVersionFileKeys are dropped, so when no configured key decodes, signing is
// off. Accepted serials are kept in the executable's directory.
VersionFileTrust App::versionFileTrust() const { return {decodeVersionFileKeys(cfg.VersionFileKeys), exeDir()}; }

namespace {

// tooLarge lets fetchVersionFile tell an oversize signature file from a missing one.
struct CappedFetchFailure {
  Error error;
  bool tooLarge = false;
};

std::expected<std::string, CappedFetchFailure> fetchCapped(const std::string& baseUrl, const std::string& fileName,
                                                           std::chrono::milliseconds timeout, size_t sizeLimit) {
  const std::string url = trimTrailingSlashes(baseUrl) + "/" + fileName;
  long status = 0;
  bool tooLarge = false;
  std::string body;
  // A response other than 200 is dropped at its headers, so its body is never read; an over-size one
  // at its announced length, or else at the piece that passes the limit.
  const HttpStreamHandler handler{
      [&](long code, int64_t contentLength) {
        status = code;
        // An announced length over the limit stops a 200 at its headers. A zero or negative length
        // counts as unknown and is checked piece by piece instead. With a limit of 100, an
        // announced 150 sets tooLarge and the handler refuses the body.
        tooLarge = code == 200 && contentLength > 0 && static_cast<uint64_t>(contentLength) > sizeLimit;
        return code == 200 && !tooLarge;
      },
      [&](const char* data, size_t size) {
        // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100, a
        // held body of 90 and a piece of 20, the check is 20 > 10, so streaming stops and nothing
        // partial is returned.
        tooLarge = size > sizeLimit - body.size();
        if (tooLarge) return false;
        body.append(data, size);
        return true;
      }};
  const auto outcome = httpGetStream(url, HttpOptions{timeout, 10}, handler);
  // Transport failures pass through with tooLarge false.
  if (!outcome) return std::unexpected(CappedFetchFailure{outcome.error()});
  // A size stop also ends as StoppedByHandler, so tooLarge must be tested first; otherwise an
  // oversize 200 would be reported as "HTTP 200".
  if (tooLarge) return std::unexpected(CappedFetchFailure{Error{fmt::format("{} 超过 {} 字节的上限", fileName, sizeLimit)}, true});
  // Any remaining handler stop came from a status other than 200.
  if (*outcome == StreamOutcome::StoppedByHandler) return std::unexpected(CappedFetchFailure{Error{fmt::format("HTTP {}", status)}});
  return body;
}

}  // namespace

// Drops the tooLarge flag and keeps only the message.
Result<std::string> fetchTextFile(const std::string& baseUrl, const std::string& fileName, std::chrono::milliseconds timeout,
                                  size_t sizeLimit) {
  auto body = fetchCapped(baseUrl, fileName, timeout, sizeLimit);
  if (!body) return std::unexpected(body.error().error);
  return std::move(*body);
}

std::expected<FetchedVersionFile, VersionFileRefusal> fetchVersionFile(const std::string& baseUrl, const std::string& fileName,
                                                                       std::chrono::milliseconds timeout,
                                                                       const VersionFileTrust& trust) {
  auto content = fetchTextFile(baseUrl, fileName, timeout);
  if (!content) return std::unexpected(VersionFileRefusal{content.error()});
  // With signing off the verdict stays default and no ".sig" request is made.
  if (!trust.signingOn()) return FetchedVersionFile{std::move(*content), {}};

  // The signature file has its own size limit, separate from the version file's.
  const auto signatureText = fetchCapped(baseUrl, fileName + ".sig", timeout, kSignatureFileSizeLimit);
  // A fetched signature is checked against the keys and the serials read at this moment. A size
  // refusal becomes an invalid signature. Every other failure, including a non-200 status, counts
  // as a missing signature.
  SignatureVerdict verdict =
      signatureText ? verifyVersionSignature(*content, *signatureText, trust.keys, readAcceptedSerials(trust.serialsDirectory),
                                             std::chrono::system_clock::now())
      : signatureText.error().tooLarge ? oversizeSignature()
                                       : missingSignature(signatureText.error().error);
  if (!verdict.valid()) {
    logWarning("signature", "{}/{}.sig: {}", trimTrailingSlashes(baseUrl), fileName, verdict.reason);
    // The problem travels with the refusal so selectFastestAndFetch can record signature refusals
    // apart from network failures.
    return std::unexpected(VersionFileRefusal{Error{verdict.reason}, verdict.problem});
  }
  return FetchedVersionFile{std::move(*content), std::move(verdict)};
}

// A failure to store the serial is only logged. The version file is still taken.
void acceptVersionFile(const VersionFileTrust& trust, const SignatureVerdict& signature) {
  if (!trust.signingOn()) return;
  logInfo("signature", "version file accepted: serial {}, key {}", signature.serial.value_or(0), base64Encode(signature.key));
  if (auto remembered = rememberAcceptedSerial(trust.serialsDirectory, signature); !remembered) {
    logError("signature", "serial not remembered: {}", remembered.error().message);
  }
}

// Strict less-than keeps the earlier element on a tie. An empty url marks a failed attempt, which
// is never chosen.
const MirrorResult* fastestResult(const std::vector<MirrorResult>& results) {
  const MirrorResult* best = nullptr;
  for (const auto& result : results) {
    if (result.url.empty()) continue;
    if (!best || result.elapsed < best->elapsed) best = &result;
  }
  return best;
}

MirrorChoice selectFastestAndFetch(const std::vector<std::string>& mirrors, const std::string& fileName,
                                   const VersionFileTrust& trust) {
  if (mirrors.empty()) return {};
  // An empty fileName falls back to "version.txt", which also names the ".sig" file.
  const std::string name = fileName.empty() ? "version.txt" : fileName;

  // Results are appended in the order the attempts end; ties go to the one handed in first.
  std::mutex resultsMutex;
  std::vector<MirrorResult> results;
  results.reserve(mirrors.size());
  // Each thread writes only its own slot i, so a refusal stays tied to its mirror's position.
  std::vector<std::string> refusals(mirrors.size());  // by the order handed in
  std::vector<std::thread> attempts;
  attempts.reserve(mirrors.size());
  for (size_t i = 0; i < mirrors.size(); ++i) {
    // Shared locals are captured by reference; they stay alive because every thread is joined
    // before the function reads or leaves them. Only i and the trimmed base are copied.
    attempts.emplace_back([&, i, base = trimTrailingSlashes(mirrors[i])] {
      const auto start = std::chrono::steady_clock::now();
      auto file = fetchVersionFile(base, name, kMirrorTimeout, trust);
      // The measured time covers the whole version file, the signature file and its verification,
      // not just the first response.
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      MirrorResult result;
      if (file) {
        logInfo("mirror", "{}/{}: {} in {} ms", base, name,
                trust.signingOn() ? fmt::format("signature valid, serial {}", file->signature.serial.value_or(0)) : "fetched",
                milliseconds);
        // A failed attempt leaves the default MirrorResult with an empty url. It is still pushed,
        // so results holds one entry per mirror.
        result = {base, std::move(file->content), elapsed, std::move(file->signature)};
      } else {
        logWarning("mirror", "{}/{}: failed in {} ms: {}", base, name, milliseconds, file.error().cause.message);
      }
      std::lock_guard lock(resultsMutex);
      // Only signature refusals are recorded. Transport and HTTP failures leave the slot empty.
      if (!file && file.error().signature != SignatureProblem::None) refusals[i] = file.error().cause.message;
      results.push_back(std::move(result));
    });
  }
  // Results must not be read before every thread is joined.
  for (auto& attempt : attempts) attempt.join();

  const MirrorResult* best = fastestResult(results);
  if (!best) {
    // The first refusal is taken by mirror order, not by which attempt finished first.
    const auto refused = std::ranges::find_if(refusals, [](const std::string& refusal) { return !refusal.empty(); });
    logError("mirror", "no mirror delivered {}", name);
    return {"", "", refused == refusals.end() ? "" : *refused};
  }
  logInfo("mirror", "fastest mirror: {}", best->url);
  // Remembered only for the winner, so a slower mirror's serial never raises the stored record.
  acceptVersionFile(trust, best->signature);
  return {best->url, best->content, ""};
}
