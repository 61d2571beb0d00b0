#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/remote/version_signature.h"
#include "platform/error.h"

// What a version file must show before the launcher takes it: with keys configured, a signature file
// that verifies under one of them; accepted serials are kept in `serialsDirectory`. No keys: signing
// is off and no signature file is fetched.
struct VersionFileTrust {
  std::vector<std::string> keys;  // raw Ed25519 public keys
  std::filesystem::path serialsDirectory;

  bool signingOn() const { return !keys.empty(); }
};

// A version file as fetched and, with signing on, vouched for by `signature`.
struct FetchedVersionFile {
  std::string content;
  SignatureVerdict signature;
};

// Why a mirror's version file was not taken: the cause, and the signature's problem when it was the
// signature file that failed.
struct VersionFileRefusal {
  Error cause;
  SignatureProblem signature = SignatureProblem::None;
};

// One mirror's attempt in the race. A failed attempt has an empty url, empty content and zero time.
struct MirrorResult {
  std::string url;
  std::string content;
  std::chrono::nanoseconds elapsed{0};
  SignatureVerdict signature{};
};

// The winning mirror's base URL and the file it delivered; both empty when no mirror delivered it.
// `refusal` then names the signature problem of the first mirror (in the order handed in) whose file
// was refused for its signature, and is empty when none was.
struct MirrorChoice {
  std::string baseUrl;
  std::string content;
  std::string refusal;
};

// The time limit of every mirror request: connecting, redirects and the whole body.
inline constexpr std::chrono::seconds kMirrorTimeout{6};
// A version file bigger than this is refused while it streams in.
inline constexpr size_t kVersionFileSizeLimit = size_t{8} << 20;

// Asks every mirror at once for the file ("version.txt" when the name is empty), waits for every
// attempt, and keeps the one whose whole transfer took the least time; with signing on, an attempt
// counts only when the file's signature verifies, and the winner's serial is remembered. Never fails.
MirrorChoice selectFastestAndFetch(const std::vector<std::string>& mirrors, const std::string& fileName,
                                   const VersionFileTrust& trust = {});

// One mirror's version file: fetchTextFile, then, with signing on, "<fileName>.sig" from the same base
// URL, checked against the trust's keys and accepted serials. The serial is not remembered here.
std::expected<FetchedVersionFile, VersionFileRefusal> fetchVersionFile(const std::string& baseUrl, const std::string& fileName,
                                                                       std::chrono::milliseconds timeout,
                                                                       const VersionFileTrust& trust);
// Remembers the serial of a version file the launcher takes; nothing to do with signing off.
void acceptVersionFile(const VersionFileTrust& trust, const SignatureVerdict& signature);

// The best of the results in the order they were handed in: a successful one with strictly less time
// than every earlier success; nullptr when none succeeded.
const MirrorResult* fastestResult(const std::vector<MirrorResult>& results);

// GET baseUrl + "/" + fileName within `timeout`; the body on status 200, "HTTP <status>" otherwise,
// a transport error unchanged. A body over `sizeLimit` bytes is refused as it arrives, never held.
Result<std::string> fetchTextFile(const std::string& baseUrl, const std::string& fileName, std::chrono::milliseconds timeout,
                                  size_t sizeLimit = kVersionFileSizeLimit);
