/*
 * Verifies, and also produces, detached Ed25519 signature files for the version file using
 * OpenSSL, and keeps the highest accepted serial per key so older files are refused. A signature
 * file is fixed lines: format, sha256, serial, an optional expires, then signature. The signature
 * covers every byte before the signature line, and those bytes hold the version file's SHA-256.
 * verifyVersionSignature parses the file, finds a configured key that verifies it, compares
 * digests, then checks expiry and the serial. The serials file is read and rewritten under one
 * mutex. signVersionFile builds exactly the text the parser expects.
 */
#include "app/remote/version_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr const char* kSerialsFileName = "version_serials.txt";
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
constexpr const char* kOversize = "签名文件过大";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool signatureVerifies(std::string_view key, std::string_view message, std::string_view signature) {
  // A key of the wrong length makes key creation fail, and the function returns false.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(key), key.size()), EVP_PKEY_free);
  MdContextPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !context) return false;
  // Ed25519 takes no digest, hence the null digest and a single one-shot verify call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) == 1;
}

Result<PkeyPtr> readPrivateKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("内存不足");
  // No password callback is given, so an encrypted PEM does not load.
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey) return fail("私钥不是 PEM 格式的 Ed25519 私钥");
  // A PEM may hold another key type, which is refused here.
  if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return fail("私钥不是 Ed25519 私钥");
  return pkey;
}

// Key and serial stay empty, so rememberAcceptedSerial ignores such a verdict.
SignatureVerdict refuse(SignatureProblem problem, std::string reason) {
  SignatureVerdict verdict;
  verdict.problem = problem;
  verdict.reason = std::move(reason);
  return verdict;
}

// Serial memory is read, compared and written by concurrent fetches of the launcher.
std::mutex serialsMutex;

}  // namespace

std::optional<int64_t> parseSerial(std::string_view text) {
  // This is stricter than parseDecimal: no sign and no leading zero, so "0" is refused and only 1
  // up to the int64 maximum passes. from_chars refuses digit strings too large for int64.
  if (text.empty() || text.front() == '0') return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::sys_seconds> parseExpiryTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  // The shape check has already ensured digits, so from_chars needs no error check here.
  const auto number = [text](size_t at, size_t length) {
    int value = 0;
    std::from_chars(text.data() + at, text.data() + at + length, value);
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year{number(0, 4)}, std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                         std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  const int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
  // date.ok() refuses dates such as February 30, and a seconds value of 60 is refused. The time is
  // read as UTC.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hours} + std::chrono::minutes{minutes} + std::chrono::seconds{seconds};
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Lower-case hex, so it matches the form the parser demands.
  return lowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<SignatureFile> parseSignatureFile(std::string_view text) {
  if (text.size() > kSignatureFileSizeLimit) return fail(kOversize);
  if (text.find('\r') != std::string_view::npos) return fail("签名文件含有回车符");
  // The final newline is required; it is cut off before splitting, so no empty last line appears.
  if (text.empty() || text.back() != '\n') return fail("签名文件的最后一行没有以换行结束");

  // The lines are views into text; the pointer arithmetic for signedPart below relies on that.
  std::vector<std::string_view> lines = splitAt(text.substr(0, text.size() - 1), "\n");
  const auto valueOf = [&lines](size_t index, std::string_view key) -> std::optional<std::string_view> {
    if (index >= lines.size() || !lines[index].starts_with(key)) return std::nullopt;
    return lines[index].substr(key.size());
  };

  SignatureFile file;
  if (lines.front() != "format=1") return fail("签名文件第 1 行应为 format=1");
  const auto sha256 = valueOf(1, "sha256=");
  if (!sha256) return fail("签名文件第 2 行应为 sha256=");
  if (sha256->size() != 64 || !isLowerHex(*sha256)) return fail("签名文件的 sha256 应为 64 位小写十六进制数");
  file.sha256Hex = *sha256;
  const auto serialText = valueOf(2, "serial=");
  if (!serialText) return fail("签名文件第 3 行应为 serial=");
  const auto serial = parseSerial(*serialText);
  if (!serial) return fail("签名文件的 serial 应为 1 到 9223372036854775807 的整数，不带符号和前导零");
  file.serial = *serial;

  size_t next = 3;
  if (const auto expires = valueOf(next, "expires=")) {
    const auto at = parseExpiryTime(*expires);
    if (!at) return fail("签名文件的 expires 应为 YYYY-MM-DDTHH:MM:SSZ");
    file.expires = std::string(*expires);
    file.expiresAt = *at;
    ++next;
  }
  const auto signature = valueOf(next, "signature=");
  if (!signature) return fail("签名文件第 {} 行应为 signature=", next + 1);
  if (next + 1 != lines.size()) return fail("签名文件在 signature 行之后还有内容");
  const auto decoded = base64Decode(*signature);
  if (!decoded || decoded->size() != kEd25519SignatureSize) return fail("签名文件的 signature 不是 64 字节签名的 Base64");
  file.signature = *decoded;
  // The signed part runs up to the start of the signature line. Without expires it is
  // "format=1\nsha256=<hex>\nserial=<n>\n", as signVersionFile builds it.
  file.signedPart = std::string(text.substr(0, static_cast<size_t>(lines[next].data() - text.data())));
  return file;
}

// Entries that are not Base64 or not 32 bytes are dropped without a message.
std::vector<std::string> decodeVersionFileKeys(const std::vector<std::string>& configured) {
  std::vector<std::string> keys;
  for (const auto& text : configured) {
    auto key = base64Decode(text);
    if (key && key->size() == kEd25519KeySize) keys.push_back(std::move(*key));
  }
  return keys;
}

SignatureVerdict missingSignature(const Error& cause) {
  return refuse(SignatureProblem::Missing, "缺少签名文件: " + cause.message);
}

// An oversize file counts as invalid, not missing.
SignatureVerdict oversizeSignature() { return refuse(SignatureProblem::Invalid, "签名无效: " + std::string(kOversize)); }

SignatureVerdict verifyVersionSignature(std::string_view versionFile, std::string_view signatureText,
                                        const std::vector<std::string>& keys, const AcceptedSerials& accepted,
                                        std::chrono::system_clock::time_point now) {
  const auto file = parseSignatureFile(signatureText);
  if (!file) return refuse(SignatureProblem::Invalid, "签名无效: " + file.error().message);
  // Keys are tried in configured order; the first that verifies is recorded in the verdict.
  const auto key = std::ranges::find_if(
      keys, [&file](const std::string& candidate) { return signatureVerifies(candidate, file->signedPart, file->signature); });
  if (key == keys.end()) return refuse(SignatureProblem::Invalid, "签名无效: 签名与配置的公钥不符");
  // The digest is compared only after the signature is authentic.
  if (sha256Hex(versionFile) != file->sha256Hex) return refuse(SignatureProblem::Invalid, "签名无效: 版本文件与签名不符");

  SignatureVerdict verdict;
  verdict.key = *key;
  verdict.serial = file->serial;
  verdict.expires = file->expires;
  // In seconds: the clock's own nanoseconds end in 2262.
  if (file->expires && file->expiresAt < std::chrono::floor<std::chrono::seconds>(now)) {
    verdict.problem = SignatureProblem::Expired;
    verdict.reason = fmt::format("签名已于 {} 过期，请检查系统时钟", *file->expires);
    return verdict;
  }
  // Only a strictly lower serial is refused, so the same file can be fetched again. The record is
  // kept per key.
  if (const auto seen = accepted.find(*key); seen != accepted.end() && file->serial < seen->second) {
    verdict.problem = SignatureProblem::Replayed;
    verdict.reason = fmt::format("版本文件比已见过的旧（序号 {} 低于 {}）", file->serial, seen->second);
  }
  return verdict;
}

AcceptedSerials parseAcceptedSerials(std::string_view text) {
  AcceptedSerials serials;
  if (text.empty()) return serials;
  // Any malformed line or a missing final newline yields an empty map. A repeated key keeps its
  // later serial.
  if (text.back() != '\n') return {};
  for (const auto line : splitAt(text.substr(0, text.size() - 1), "\n")) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    const auto key = base64Decode(line.substr(0, blank));
    const auto serial = parseSerial(line.substr(blank + 1));
    if (!key || key->size() != kEd25519KeySize || !serial) return {};
    serials[*key] = *serial;
  }
  return serials;
}

std::string acceptedSerialsText(const AcceptedSerials& serials) {
  std::string text;
  // The same "<base64 key> <serial>" line form that parseAcceptedSerials reads.
  for (const auto& [key, serial] : serials) text += fmt::format("{} {}\n", base64Encode(key), serial);
  return text;
}

AcceptedSerials readAcceptedSerials(const std::filesystem::path& directory) {
  std::lock_guard lock(serialsMutex);
  const auto text = readWholeFile(directory / kSerialsFileName);
  // A missing or unreadable file gives an empty record.
  return text ? parseAcceptedSerials(*text) : AcceptedSerials{};
}

Result<> rememberAcceptedSerial(const std::filesystem::path& directory, const SignatureVerdict& accepted) {
  // Refused or serial-less verdicts are ignored and count as success.
  if (!accepted.valid() || !accepted.serial || accepted.key.empty()) return {};
  // Reading and writing under one lock keeps two concurrent accepts from losing an update.
  std::lock_guard lock(serialsMutex);
  const auto text = readWholeFile(directory / kSerialsFileName);
  AcceptedSerials serials = text ? parseAcceptedSerials(*text) : AcceptedSerials{};
  // A new key starts at 0, which every valid serial (at least 1) exceeds. A serial equal to or
  // below the stored one leaves the file untouched.
  int64_t& highest = serials[accepted.key];
  if (highest >= *accepted.serial) return {};
  highest = *accepted.serial;
  return writeFileAtomic(directory / kSerialsFileName, acceptedSerialsText(serials));
}

// Writes the key as unencrypted PEM and copies the bytes out before the memory BIO is freed.
Result<std::string> generateSigningKeyPem() {
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!pkey) return fail("生成 Ed25519 密钥失败");
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("写出 Ed25519 私钥失败");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Returns the raw 32-byte public key, the form decodeVersionFileKeys expects after Base64
// decoding.
Result<std::string> publicKeyOfPem(std::string_view pem) {
  auto pkey = readPrivateKey(pem);
  if (!pkey) return std::unexpected(pkey.error());
  std::string key(kEd25519KeySize, '\0');
  size_t length = key.size();
  if (EVP_PKEY_get_raw_public_key(pkey->get(), reinterpret_cast<unsigned char*>(key.data()), &length) != 1 ||
      length != kEd25519KeySize) {
    return fail("读取公钥失败");
  }
  return key;
}

Result<std::string> signVersionFile(std::string_view pem, std::string_view versionFile, int64_t serial,
                                    const std::optional<std::string>& expires) {
  // These checks follow the parser's rules, so every file signed here also parses.
  if (serial < 1) return fail("serial 应为 1 到 9223372036854775807 的整数");
  if (expires && !parseExpiryTime(*expires)) return fail("expires 应为 YYYY-MM-DDTHH:MM:SSZ");
  auto pkey = readPrivateKey(pem);
  if (!pkey) return std::unexpected(pkey.error());

  // The lines must match the parser's order exactly, since the signature covers these bytes as the
  // signed part.
  std::string message = fmt::format("format=1\nsha256={}\nserial={}\n", sha256Hex(versionFile), serial);
  if (expires) message += "expires=" + *expires + "\n";
  std::string signature(kEd25519SignatureSize, '\0');
  size_t length = signature.size();
  MdContextPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey->get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytesOf(message),
                     message.size()) != 1) {
    return fail("签名失败");
  }
  return message + "signature=" + base64Encode(signature) + "\n";
}
