/*
 * Checks how a signed version file is verified. verifyVersionSignature takes the file text, its
 * signature file, the configured public keys, the serials already accepted and the current time.
 * It returns a verdict with the problem, the reason, the serial, the expiry and the key that
 * vouched. decodeVersionFileKeys turns configured base64 strings into raw keys.
 * rememberAcceptedSerial and readAcceptedSerials keep the highest accepted serial per key in a
 * file, so that an older file is refused as a replay. The last test signs a file with openssl
 * commands and expects it to verify.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "app/remote/version_signature.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/signature_cases.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Two separately made fixtures give two keys, but only the second signed the cases. A verdict with
// a serial must name that key, and any other verdict must name none.
TEST(VersionSignatureTest, EveryCaseGetsItsExactVerdict) {
  const SignatureFixture fixture = makeSignatureFixture();
  const std::vector<std::string> keys = {makeSignatureFixture().publicKey, fixture.publicKey};  // any configured key may vouch
  for (const auto& c : signatureCases(fixture)) {
    SCOPED_TRACE(c.name);
    const auto verdict = verifyVersionSignature(c.versionFile, c.signatureFile, keys, {}, std::chrono::system_clock::now());
    EXPECT_EQ(verdict.problem, c.problem);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.serial, c.serial);
    EXPECT_EQ(verdict.expires, c.expires);
    EXPECT_EQ(verdict.key, c.serial ? fixture.publicKey : "");
  }
}

// Expiry is inclusive to the second: a signature expiring at 12:00:00 passes at that instant and
// fails one second later. A remembered serial refuses only a lower serial from the same key.
TEST(VersionSignatureTest, ExpiryAndReplayFollowTheClockAndTheMemory) {
  const SignatureFixture f = makeSignatureFixture();
  const std::string sig = signVersionFile(f.pem, f.versionFile, 42, "2030-06-01T12:00:00Z").value();
  const auto expiry = std::chrono::sys_days{std::chrono::year{2030} / 6 / 1} + 12h;
  const auto at = [&](std::chrono::system_clock::time_point now, const AcceptedSerials& seen) {
    return verifyVersionSignature(f.versionFile, sig, {f.publicKey}, seen, now).problem;
  };
  EXPECT_EQ(at(expiry, {}), SignatureProblem::None);  // the last valid second
  EXPECT_EQ(at(expiry + 1s, {}), SignatureProblem::Expired);
  EXPECT_EQ(at(expiry, {{f.publicKey, 42}}), SignatureProblem::None);  // the same file again
  EXPECT_EQ(at(expiry, {{f.publicKey, 43}}), SignatureProblem::Replayed);
  EXPECT_EQ(at(expiry, {{std::string(32, 'k'), 43}}), SignatureProblem::None);  // another key's serial

  // The reason text gives both the offered serial and the remembered one.
  const auto replayed = verifyVersionSignature(f.versionFile, sig, {f.publicKey}, {{f.publicKey, 50}}, expiry);
  EXPECT_EQ(replayed.reason, "版本文件比已见过的旧（序号 42 低于 50）");
}

// Only entries that decode from base64 to exactly 32 bytes are kept. Empty, short, truncated,
// non-base64 and newline-ended entries are all dropped.
TEST(VersionSignatureTest, ConfiguredKeysThatDoNotDecodeAreLeftOut) {
  const std::string key(32, '\x07');
  EXPECT_EQ(decodeVersionFileKeys({"", base64Encode(key), base64Encode(std::string(31, 'a')), "not base64!",
                                   base64Encode(key).substr(0, 43), base64Encode(key) + "\n"}),
            std::vector<std::string>{key});
  EXPECT_TRUE(decodeVersionFileKeys({}).empty());
}

// The memory file holds one line per key: the base64 key, a space and the serial, ending in a
// newline. A lower serial for a key does not replace a higher one. Any malformed content makes the
// whole file read as empty, including a missing final newline or a leading zero.
TEST(SerialMemoryTest, RaisedAtomicallyNeverLoweredAndBrokenFileIsNoSerial) {
  TempDir dir;
  const std::string keyA(32, 'a'), keyB(32, 'b');
  const auto accepted = [](const std::string& key, int64_t serial) {
    SignatureVerdict verdict;
    verdict.key = key;
    verdict.serial = serial;
    return verdict;
  };
  EXPECT_TRUE(readAcceptedSerials(dir.path()).empty());
  ASSERT_TRUE(rememberAcceptedSerial(dir.path(), accepted(keyA, 7)));
  ASSERT_TRUE(rememberAcceptedSerial(dir.path(), accepted(keyA, 5)));
  ASSERT_TRUE(rememberAcceptedSerial(dir.path(), accepted(keyB, 1)));
  EXPECT_EQ(readAcceptedSerials(dir.path()), (AcceptedSerials{{keyA, 7}, {keyB, 1}}));
  EXPECT_EQ(readWholeFile(dir.path() / "version_serials.txt").value(),
            base64Encode(keyA) + " 7\n" + base64Encode(keyB) + " 1\n");

  for (const std::string& broken : std::vector<std::string>{"garbage", base64Encode(keyA) + " 7", base64Encode(keyA) + " 07\n", std::string("\x00\xFF\n", 3)}) {
    dir.write("version_serials.txt", broken);
    EXPECT_TRUE(readAcceptedSerials(dir.path()).empty()) << broken;
  }
  // After a broken file the earlier serials are gone, so the next remembered serial starts a fresh
  // file.
  ASSERT_TRUE(rememberAcceptedSerial(dir.path(), accepted(keyB, 3)));
  EXPECT_EQ(readAcceptedSerials(dir.path()), (AcceptedSerials{{keyB, 3}}));

  SignatureVerdict refused = accepted(keyA, 9);
  refused.problem = SignatureProblem::Expired;
  // A verdict that carries a problem is not stored, yet the call still reports success.
  ASSERT_TRUE(rememberAcceptedSerial(dir.path(), refused));
  EXPECT_EQ(readAcceptedSerials(dir.path()), (AcceptedSerials{{keyB, 3}}));
}

// The operator's commands, run in the temp folder.
int shell(const TempDir& dir, const std::string& command) {
  // Output is silenced. The shell's exit status is returned, or -1 when it did not exit normally.
  const int raw = std::system(("cd " + dir.str() + " && { " + command + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(VersionSignatureTest, SignatureMadeWithTheOpensslCommandsVerifies) {
  TempDir dir;
  const std::string versionFile = "[s1]\nname=一区\n";
  dir.write("vrmt.txt", versionFile);
  ASSERT_EQ(shell(dir, "openssl genpkey -algorithm ed25519 -out key.pem"), 0);
  // The signed message has three lines: format, the sha256 hex of the version file, and the
  // serial. The signature file repeats them and adds a base64 signature line. The public key is
  // the last 32 bytes of its DER form.
  ASSERT_EQ(shell(dir, R"sh(printf 'format=1\nsha256=%s\nserial=%s\n' "$(sha256sum vrmt.txt | cut -c1-64)" 42 > msg &&
                         openssl pkeyutl -sign -inkey key.pem -rawin -in msg -out sig.bin &&
                         { cat msg; printf 'signature=%s\n' "$(base64 -w0 sig.bin)"; } > vrmt.txt.sig &&
                         openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64 -w0 > key.txt)sh"),
            0);
  const auto keys = decodeVersionFileKeys({readWholeFile(dir.path() / "key.txt").value()});
  ASSERT_EQ(keys.size(), 1u);
  // The key decoded from the shell output must equal the one publicKeyOfPem derives from the same
  // private key file.
  EXPECT_EQ(keys[0], publicKeyOfPem(readWholeFile(dir.path() / "key.pem").value()).value());
  const auto verdict = verifyVersionSignature(versionFile, readWholeFile(dir.path() / "vrmt.txt.sig").value(), keys, {},
                                              std::chrono::system_clock::now());
  EXPECT_TRUE(verdict.valid()) << verdict.reason;
  EXPECT_EQ(verdict.serial, 42);
}

}  // namespace
