/*
 * Builds the text helpers on a small UTF-8 decoder and encoder. decodeUtf8 returns 0 for bytes
 * that are not valid UTF-8, and each caller chooses what that means: stop trimming, count the byte
 * as field text, copy it unchanged or reject the whole text. GBK conversion goes through one iconv
 * wrapper, which fails or substitutes U+FFFD at bad input. Hex, percent and Base64 helpers work on
 * raw bytes, and Base64 uses OpenSSL's EVP block functions.
 */
#include "platform/text.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

// Requires i < text.size(), since the first byte is read unchecked. Example: C3 A9 gives len 2 and
// cp = (0x03 << 6) | 0x29 = 0xE9.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or a byte 0xF8 and above cannot begin a character.
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 builds cp 0, below 0x80, so it returns 0. Values past
  // U+10FFFF and UTF-16 surrogate halves are rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// The shortest form is chosen by range. Example: U+FFFD is below 0x10000 and gives EF BF BD.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

locale_t utf8Locale() {
  // Created on first use, then shared by every call and never freed.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Lets unique_ptr<void> close the iconv handle on every return path.
struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

enum class Invalid { Fail, Replace };

// Converts with iconv; unconvertible input either fails or, when decoding, becomes U+FFFD.
Result<std::string> convert(const char* to, const char* from, std::string_view input, Invalid onInvalid) {
  iconv_t raw = iconv_open(to, from);
  if (raw == reinterpret_cast<iconv_t>(-1)) return fail("iconv {} -> {}: {}", from, to, std::strerror(errno));
  std::unique_ptr<void, IconvCloser> cd(raw);
  std::string out;
  // Four output bytes per input byte plus slack; if even that fills, E2BIG makes the loop drain
  // and call again.
  std::vector<char> buffer(4 * input.size() + 16);
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  while (true) {
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    // With no input left (an empty text, or a last byte just replaced), a null input only flushes
    // the converter, and the loop then ends.
    const size_t rc = iconv(raw, inLeft ? &in : nullptr, &inLeft, &outPtr, &outLeft);
    // Output is kept even when the call stopped at an error.
    out.append(buffer.data(), outPtr);
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    // Output full: in and inLeft already point past what was converted, so the next round
    // continues from there with an emptied buffer.
    if (errno == E2BIG) continue;
    if (onInvalid == Invalid::Fail) {
      // The offset of the byte iconv stopped at, counted from the start of input.
      const size_t offset = input.size() - inLeft;
      if (errno == EILSEQ && std::strcmp(from, "UTF-8") == 0) {
        char32_t cp = 0;
        // The character at the failing offset is decoded to name it in the message.
        decodeUtf8(input, offset, cp);
        return fail("character U+{:04X} has no {} code", static_cast<uint32_t>(cp), to);
      }
      // Also covers a sequence cut short at the end of the input and any bad GBK byte.
      return fail("invalid {} byte sequence at offset {}", from, offset);
    }
    // Replacing skips exactly one byte per U+FFFD, so a bad two-byte sequence can give two
    // replacement characters.
    appendUtf8(out, 0xFFFD);
    ++in;
    --inLeft;
    // Resets the converter's shift state after the skipped byte.
    iconv(raw, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 through U+200A; U+200B is not counted as space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(text, begin, cp);
    if (len == 0 || !isUnicodeSpace(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  // Each round checks the last character before end and moves end in front of it while it is a
  // space.
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    const size_t len = decodeUtf8(text, start, cp);
    // If the bytes from start to end are not one whole valid character, such as a stray
    // continuation byte, trimming stops there.
    if (len != end - start || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// The pieces are views into text, so text must outlive them. Example: "a,,b" split at "," gives
// "a", "", "b", and "a," gives "a", "".
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t cut = text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return pieces;
    start = cut + 1;
  }
}

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = std::string_view::npos;  // where the current field began
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(text, i, cp);
    // Invalid bytes count as non-space, so they end up inside a field rather than splitting one.
    const bool space = len != 0 && isUnicodeSpace(cp);
    if (space && start != std::string_view::npos) {
      fields.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // An invalid byte advances by one so the loop always moves forward.
    i += len == 0 ? 1 : len;
  }
  if (start != std::string_view::npos) fields.emplace_back(text.substr(start));
  return fields;
}

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(text, i, cp);
    // An invalid byte is copied as it is and the scan resumes at the next byte.
    if (len == 0) {
      out += text[i++];
      continue;
    }
    // Each character is lower-cased one to one in the C.UTF-8 locale and re-encoded, so its byte
    // length may change.
    appendUtf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8Locale())));
    i += len;
  }
  return out;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  // The size check comes first so texts of different lengths are never copied.
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Result<std::string> encodeGbk(std::string_view utf8) { return convert("GBK", "UTF-8", utf8, Invalid::Fail); }

Result<std::string> decodeGbk(std::string_view gbk) { return convert("UTF-8", "GBK", gbk, Invalid::Fail); }

std::string decodeGbkReplacing(std::string_view gbk) {
  auto decoded = convert("UTF-8", "GBK", gbk, Invalid::Replace);
  // If the converter cannot even be opened, the original bytes come back unchanged.
  return decoded ? *decoded : std::string(gbk);
}

// Example: "a b/" with allowed "/" gives "a%20b/"; bytes above 0x7F are always encoded.
std::string percentEncode(std::string_view text, std::string_view allowedPunctuation) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       allowedPunctuation.find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
  return out;
}

std::string lowerHex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string base64Encode(std::string_view bytes) {
  // Exactly 4 characters per started group of 3 bytes: 5 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Padded Base64 always has a length that is a multiple of 4.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  size_t length = static_cast<size_t>(n);
  // Example: an 8-character text ending "==" decodes to n = 6, and the two '=' bring the length
  // down to 4.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
  out.resize(length);
  // It also skips blanks and leaves unused bits unchecked: only the canonical spelling counts.
  if (base64Encode(out) != text) return std::nullopt;
  return out;
}

// Either separator counts; a path ending in a separator gives "", and one without any is returned
// whole.
std::string lastPathElement(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}
