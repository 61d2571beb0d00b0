#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// The signature file that vouches for the remote version file: "<version file name>.sig" beside it
// on every mirror. Its lines, each ended by LF and in this order:
//   format=1
//   sha256=<64 lowercase hex digits of the version file's bytes>
//   serial=<1 to 9223372036854775807, no sign, no leading zero>
//   expires=<YYYY-MM-DDTHH:MM:SSZ>   (optional)
//   signature=<padded standard Base64 of the 64-byte Ed25519 signature of every byte above this line>

// A signature file bigger than this is refused while it streams in.
inline constexpr size_t kSignatureFileSizeLimit = 4096;

struct SignatureFile {
  std::string signedPart;  // every byte before the signature line
  std::string sha256Hex;
  int64_t serial = 0;
  std::optional<std::string> expires;     // as written
  std::chrono::sys_seconds expiresAt{};   // meaningful when `expires` is set
  std::string signature;                  // 64 raw bytes
};

// Reads the file's exact layout; the error names what is wrong with it.
Result<SignatureFile> parseSignatureFile(std::string_view text);

// The raw 32-byte Ed25519 public keys of the configured texts; texts that are not the padded standard
// Base64 of exactly 32 bytes are left out.
std::vector<std::string> decodeVersionFileKeys(const std::vector<std::string>& configured);

enum class SignatureProblem { None, Missing, Invalid, Expired, Replayed };

struct SignatureVerdict {
  SignatureProblem problem = SignatureProblem::None;
  std::string reason;              // for the player; empty when valid
  std::string key;                 // the raw key that verified; empty when none did
  std::optional<int64_t> serial;   // set once the signature verified
  std::optional<std::string> expires;

  bool valid() const { return problem == SignatureProblem::None; }
};

// The highest serial accepted on this machine, per raw key.
using AcceptedSerials = std::map<std::string, int64_t>;

// Takes the version file only when the signature file parses, its signature verifies under one of
// `keys`, its sha256 is that of `versionFile`, it has not expired at `now`, and its serial is not
// lower than the one accepted before for that key.
SignatureVerdict verifyVersionSignature(std::string_view versionFile, std::string_view signatureText,
                                        const std::vector<std::string>& keys, const AcceptedSerials& accepted,
                                        std::chrono::system_clock::time_point now);
// The verdict for a signature file that could not be fetched.
SignatureVerdict missingSignature(const Error& cause);
// The verdict for a signature file refused as it streamed in for passing kSignatureFileSizeLimit.
SignatureVerdict oversizeSignature();

// The serial memory: version_serials.txt in the launcher directory, one "<Base64 key> <serial>" line
// per key. A missing or damaged file reads as no serial seen.
AcceptedSerials readAcceptedSerials(const std::filesystem::path& directory);
AcceptedSerials parseAcceptedSerials(std::string_view text);
std::string acceptedSerialsText(const AcceptedSerials& serials);
// Raises the key's serial to the verdict's (never lowers it) and replaces the file atomically.
Result<> rememberAcceptedSerial(const std::filesystem::path& directory, const SignatureVerdict& accepted);

// Ed25519 over raw keys, the operator tools' half of the scheme.
// A new private key as PEM (PKCS#8).
Result<std::string> generateSigningKeyPem();
// The raw 32-byte public key of a PEM private key.
Result<std::string> publicKeyOfPem(std::string_view pem);
// The signature file for `versionFile`, signed with the PEM private key.
Result<std::string> signVersionFile(std::string_view pem, std::string_view versionFile, int64_t serial,
                                    const std::optional<std::string>& expires);
// "1" to "9223372036854775807": digits only, no leading zero.
std::optional<int64_t> parseSerial(std::string_view text);
// Reads "YYYY-MM-DDTHH:MM:SSZ" strictly.
std::optional<std::chrono::sys_seconds> parseExpiryTime(std::string_view text);
// The lowercase hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
