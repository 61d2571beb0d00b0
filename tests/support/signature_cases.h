#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/remote/version_signature.h"

// Signature files against one version file, with the verdict each must get: the table the launcher's
// check and the inspection tool's `verify` both go through.
struct SignatureCase {
  std::string name;
  std::string versionFile;  // the bytes as served
  std::string signatureFile;
  SignatureProblem problem;
  std::string reason;
  std::optional<int64_t> serial;
  std::optional<std::string> expires;
};

struct SignatureFixture {
  std::string pem;        // the configured key's private half
  std::string publicKey;  // raw
  std::string versionFile;
};

// A fresh key pair and a small version file.
SignatureFixture makeSignatureFixture();
// Every case, signed with the fixture's key (or another one where the case says so). Serial 42.
std::vector<SignatureCase> signatureCases(const SignatureFixture& fixture);
