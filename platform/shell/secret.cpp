/*
 * Draws 16 bytes from OpenSSL, spells each as two lower-case hex digits with the high half first,
 * then wipes the raw bytes.
 */
#include "platform/shell/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

std::optional<std::string> newSecret() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return hex;
}
