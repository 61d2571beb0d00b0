// The operator's half of the signed version file: make a key, sign a version file, check a signature.
#include <chrono>
#include <iostream>

#include "app/remote/version_signature.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tools/launcher_inspect/commands.h"
#include "tools/launcher_inspect/version_check.h"

namespace {

int runKeygen(const std::vector<std::string>& args) {
  // Exactly one path is expected. A leading -- is refused as an option.
  if (args.size() != 1 || args[0].starts_with("--")) return usageError(keygenCommand, "expected PRIVATE_KEY_FILE");
  const auto pem = generateSigningKeyPem();
  // Chains the two steps: a key-generation error is carried forward in place of the public key, so
  // one check reports either failure.
  const auto publicKey = pem ? publicKeyOfPem(*pem) : std::unexpected(pem.error());
  if (!publicKey) {
    std::cerr << "launcher-inspect keygen: " << publicKey.error().message << "\n";
    return kExitFailure;
  }
  // The file is written only after the public key was derived, so a failure before this point
  // leaves no key file.
  if (auto written = writeNewFile(args[0], *pem, 0600); !written) {
    std::cerr << "launcher-inspect keygen: " << written.error().message << "\n";
    return kExitFailure;
  }
  // Prints the public key in Base64, the form verify takes as PUBLIC_KEY.
  std::cout << base64Encode(*publicKey) << "\n";
  return 0;
}

int runSign(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  std::optional<int64_t> serial;
  std::optional<std::string> expires;
  bool force = false;
  // Options may come before, between or after the two paths. When --serial or --expires is given
  // twice, the last one wins.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      force = true;
    } else if (args[i] == "--serial" || args[i] == "--expires") {
      if (i + 1 == args.size()) return usageError(signCommand, args[i] + " needs a value");
      // ++i consumes the value, so the loop never treats it as a path, and args[i - 1] is then the
      // option's name. A value starting with -- is still taken as a value and then fails to parse.
      const std::string& value = args[++i];
      if (args[i - 1] == "--expires") {
        // Only the format is checked here. The original text, not the parsed time, is what goes to
        // signVersionFile.
        if (!parseExpiryTime(value)) return usageError(signCommand, "--expires must be YYYY-MM-DDTHH:MM:SSZ");
        expires = value;
      } else {
        serial = parseSerial(value);
        if (!serial) return usageError(signCommand, "--serial must be 1 to 9223372036854775807, no sign or leading zero");
      }
    } else if (args[i].starts_with("--")) {
      return usageError(signCommand, "unexpected argument \"" + args[i] + "\"");
    } else {
      paths.push_back(args[i]);
    }
  }
  // Paths are counted after every option is read, so `sign key.pem vrmt.txt --serial 5` and `sign
  // --serial 5 key.pem vrmt.txt` mean the same.
  if (paths.size() != 2) return usageError(signCommand, "expected PRIVATE_KEY_FILE and VERSION_FILE");
  // --serial is required. --expires may be left out and then stays empty.
  if (!serial) return usageError(signCommand, "missing --serial N");

  const auto pem = readInputFile(paths[0]);
  // The version file is read only if the key file was. readInputFile has already printed the
  // reason, so either failure only needs status 1.
  const auto versionFile = pem ? readInputFile(paths[1]) : std::nullopt;
  if (!versionFile) return kExitFailure;
  const auto warnings = versionFileWarnings(*versionFile);
  for (const auto& warning : warnings) std::cerr << "warning: " << warning << "\n";
  // Warnings are always printed. Without --force, any warning stops signing with status 1 before
  // the key is used.
  if (!warnings.empty() && !force) {
    std::cerr << "launcher-inspect sign: not signed: the version file has warnings (--force signs it anyway)\n";
    return kExitFailure;
  }
  const auto signature = signVersionFile(*pem, *versionFile, *serial, expires);
  // Writes to the version file's path plus .sig, the name verify looks for by default. A signing
  // error is carried into written, so one message covers both failures.
  const auto written = signature ? writeFileAtomic(paths[1] + ".sig", *signature) : std::unexpected(signature.error());
  if (!written) {
    std::cerr << "launcher-inspect sign: " << written.error().message << "\n";
    return kExitFailure;
  }
  return 0;
}

// An empty optional becomes JSON null. Otherwise its value is wrapped, as for the serial and
// expiry fields.
Json optionalJson(const auto& value) { return value ? Json(*value) : Json(nullptr); }

int runVerify(const std::vector<std::string>& args) {
  // Every --option is refused before the count is checked, so verify takes no flags at all.
  for (const auto& arg : args) {
    if (arg.starts_with("--")) return usageError(verifyCommand, "unexpected argument \"" + arg + "\"");
  }
  if (args.size() != 2 && args.size() != 3) return usageError(verifyCommand, "expected PUBLIC_KEY VERSION_FILE [SIG_FILE]");
  // The one key is decoded as a list of one, and an empty result means it did not decode.
  const auto keys = decodeVersionFileKeys({args[0]});
  if (keys.empty()) return usageError(verifyCommand, "PUBLIC_KEY must be the padded Base64 of a 32-byte Ed25519 public key");
  const auto versionFile = readInputFile(args[1]);
  if (!versionFile) return kExitFailure;

  // Without a third argument, the signature is looked for next to the version file, with .sig
  // appended.
  const std::string sigPath = args.size() == 3 ? args[2] : args[1] + ".sig";
  const auto signatureText = readWholeFile(sigPath);
  // An unreadable signature file is not an input failure here. missingSignature turns the read
  // error into an invalid verdict, so the JSON is still printed and the status is 1. The empty {}
  // passes no remembered serials, and expiry is judged against the current time.
  const SignatureVerdict verdict =
      signatureText ? verifyVersionSignature(*versionFile, *signatureText, keys, {}, std::chrono::system_clock::now())
                    : missingSignature(signatureText.error().error);
  // reason is null exactly when the signature is valid, so it alone tells the outcome.
  printJson(Json{{"valid", verdict.valid()},
                 {"serial", optionalJson(verdict.serial)},
                 {"expires", optionalJson(verdict.expires)},
                 {"reason", verdict.valid() ? Json(nullptr) : Json(verdict.reason)}});
  return verdict.valid() ? 0 : kExitFailure;
}

}  // namespace

const Command keygenCommand = {
    "keygen", "PRIVATE_KEY_FILE",
    "Writes a new Ed25519 private key (PEM, mode 0600; an existing file is never replaced) and\n"
    "prints its public key, the line to add to the configuration's VersionFileKeys.",
    runKeygen};

const Command signCommand = {
    "sign", "PRIVATE_KEY_FILE VERSION_FILE --serial N [--expires YYYY-MM-DDTHH:MM:SSZ] [--force]",
    "Writes VERSION_FILE.sig, the signature file the launcher checks the version file against.\n"
    "Each new version file needs a serial no lower than the last one players have seen. A version\n"
    "file with warnings from `version --check` is refused unless --force is given.",
    runSign};

const Command verifyCommand = {
    "verify", "PUBLIC_KEY VERSION_FILE [SIG_FILE]",
    "Checks the signature file (VERSION_FILE.sig unless given) the way the launcher does, without its\n"
    "memory of serials seen, and prints {\"valid\": bool, \"serial\": N|null, \"expires\": text|null,\n"
    "\"reason\": text|null}. PUBLIC_KEY is the Base64 line. Exit status 0 when valid, 1 when not.",
    runVerify};
