/*
 * Builds a JSON string literal byte by byte. ASCII is escaped through a switch, and each non-ASCII
 * sequence is checked with isValidUtf8, then copied, escaped or replaced.
 */
#include "platform/json.h"

#include <fmt/format.h>

#include "platform/text.h"

std::string quoteJsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Find the length of this UTF-8 sequence; invalid bytes are replaced.
    size_t len = 1;
    while (len < 4 && i + len <= text.size() && !isValidUtf8(text.substr(i, len))) ++len;
    // The candidate grows from one to four bytes until isValidUtf8 accepts it, so a two-byte
    // character fails at length 1 and passes at 2. If nothing passes, or the text ends first, only
    // the first byte is replaced and the next byte starts again.
    if (i + len > text.size() || !isValidUtf8(text.substr(i, len))) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, len);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += len;
  }
  out += "\"";
  return out;
}
