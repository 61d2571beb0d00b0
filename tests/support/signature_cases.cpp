/*
 * Builds a shared table of signature files and the verdict each must get. makeSignatureFixture
 * makes a fresh key and a fixed version file. signatureCases signs that file once with serial 42,
 * and most cases are edits of lines of that valid signature file, so each differs from a passing
 * file in one place. The helpers turn a failed Result or a missing substring into an exception, so
 * a broken fixture stops the test instead of yielding a wrong case.
 */
#include "tests/support/signature_cases.h"

#include <stdexcept>
#include <string_view>

#include "platform/text.h"

namespace {

std::string must(Result<std::string> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return *result;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // Only the first occurrence is replaced; a missing one throws, so a case can never silently
  // equal the valid file.
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
  return text.replace(at, from.size(), to);
}

}  // namespace

SignatureFixture makeSignatureFixture() {
  SignatureFixture fixture;
  fixture.pem = must(generateSigningKeyPem());
  fixture.publicKey = must(publicKeyOfPem(fixture.pem));
  fixture.versionFile = "[launcher]\nver=2.0\npackage=launcher.zip\nmd5=0123456789abcdef0123456789abcdef\n";
  return fixture;
}

std::vector<SignatureCase> signatureCases(const SignatureFixture& f) {
  const std::string valid = must(signVersionFile(f.pem, f.versionFile, 42, std::nullopt));
  const std::string otherKey = must(generateSigningKeyPem());
  // Must match the line in the valid file byte for byte, since several cases below find and
  // replace it.
  const std::string sha256Line = "sha256=" + sha256Hex(f.versionFile) + "\n";

  // One bit of the signature's bytes, written again as Base64: flipping a bit of the Base64 text
  // itself may make it no Base64 at all, a different verdict.
  const size_t signatureAt = valid.find("signature=") + std::string_view("signature=").size();
  // The text after "signature=" up to, but not counting, the final newline; value() throws if it
  // is not Base64.
  std::string signatureBytes = base64Decode(std::string_view(valid).substr(signatureAt, valid.size() - signatureAt - 1)).value();
  signatureBytes[3] ^= 0x01;
  const std::string flipped = valid.substr(0, signatureAt) + base64Encode(signatureBytes) + "\n";
  std::string changedFile = f.versionFile;
  // The first "2.0" is the version number, so the file then reads ver=3.0 and no longer matches
  // the signed digest.
  changedFile[changedFile.find("2.0")] = '3';

  const auto invalid = SignatureProblem::Invalid;
  // One reason for every malformed serial: zero, a sign, a leading zero and one past the int64
  // maximum all get it.
  const std::string badSerial = "签名无效: 签名文件的 serial 应为 1 到 9223372036854775807 的整数，不带符号和前导零";
  // Passing cases give the serial and expiry the check must report, while failing ones leave those
  // members empty. Empty expects the same reason as TrailingBytes, since an empty file has no
  // final newline either.
  return {
      {"Valid", f.versionFile, valid, SignatureProblem::None, "", 42, std::nullopt},
      {"ValidFutureExpiry", f.versionFile, must(signVersionFile(f.pem, f.versionFile, 42, "2999-12-31T23:59:59Z")),
       SignatureProblem::None, "", 42, "2999-12-31T23:59:59Z"},
      {"PastExpiry", f.versionFile, must(signVersionFile(f.pem, f.versionFile, 42, "2020-01-01T00:00:00Z")),
       SignatureProblem::Expired, "签名已于 2020-01-01T00:00:00Z 过期，请检查系统时钟", 42, "2020-01-01T00:00:00Z"},
      {"MaximumSerial", f.versionFile, must(signVersionFile(f.pem, f.versionFile, 9223372036854775807, std::nullopt)),
       SignatureProblem::None, "", 9223372036854775807, std::nullopt},
      {"VersionFileByteChanged", changedFile, valid, invalid, "签名无效: 版本文件与签名不符"},
      {"Sha256OfAnotherFile", f.versionFile, must(signVersionFile(f.pem, changedFile, 42, std::nullopt)), invalid,
       "签名无效: 版本文件与签名不符"},
      {"AnotherKey", f.versionFile, must(signVersionFile(otherKey, f.versionFile, 42, std::nullopt)), invalid,
       "签名无效: 签名与配置的公钥不符"},
      {"SignatureBitFlipped", f.versionFile, flipped, invalid, "签名无效: 签名与配置的公钥不符"},
      {"SerialBeforeSha256", f.versionFile, replaced(replaced(valid, sha256Line, ""), "serial=42\n", "serial=42\n" + sha256Line),
       invalid, "签名无效: 签名文件第 2 行应为 sha256="},
      {"Crlf", f.versionFile, replaced(valid, "format=1\n", "format=1\r\n"), invalid, "签名无效: 签名文件含有回车符"},
      {"ExtraLine", f.versionFile, replaced(valid, "serial=42\n", "serial=42\nnote=x\n"), invalid,
       "签名无效: 签名文件第 4 行应为 signature="},
      {"LineAfterSignature", f.versionFile, valid + "\n", invalid, "签名无效: 签名文件在 signature 行之后还有内容"},
      {"TrailingBytes", f.versionFile, valid + "x", invalid, "签名无效: 签名文件的最后一行没有以换行结束"},
      {"MissingSerial", f.versionFile, replaced(valid, "serial=42\n", ""), invalid, "签名无效: 签名文件第 3 行应为 serial="},
      {"SerialZero", f.versionFile, replaced(valid, "serial=42\n", "serial=0\n"), invalid, badSerial},
      {"SerialWithSign", f.versionFile, replaced(valid, "serial=42\n", "serial=+42\n"), invalid, badSerial},
      {"SerialLeadingZero", f.versionFile, replaced(valid, "serial=42\n", "serial=042\n"), invalid, badSerial},
      {"SerialOverflow", f.versionFile, replaced(valid, "serial=42\n", "serial=9223372036854775808\n"), invalid, badSerial},
      {"ExpiryNotATime", f.versionFile, replaced(valid, "serial=42\n", "serial=42\nexpires=2030-02-30T00:00:00Z\n"), invalid,
       "签名无效: 签名文件的 expires 应为 YYYY-MM-DDTHH:MM:SSZ"},
      {"UppercaseSha256", f.versionFile, replaced(valid, sha256Line, "sha256=" + [&] {
         // The same digest in upper case: the value is right, but the format demands lowercase
         // hex.
         std::string upper = sha256Hex(f.versionFile);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }() + "\n"), invalid, "签名无效: 签名文件的 sha256 应为 64 位小写十六进制数"},
      {"BadBase64", f.versionFile, replaced(valid, "signature=", "signature=*"), invalid,
       "签名无效: 签名文件的 signature 不是 64 字节签名的 Base64"},
      {"Empty", f.versionFile, "", invalid, "签名无效: 签名文件的最后一行没有以换行结束"},
      {"Binary", f.versionFile, std::string("\x00\xFF\x01\n", 4), invalid, "签名无效: 签名文件第 1 行应为 format=1"},
      {"Huge", f.versionFile, valid + std::string(kSignatureFileSizeLimit, '\n'), invalid, "签名无效: 签名文件过大"},
  };
}
