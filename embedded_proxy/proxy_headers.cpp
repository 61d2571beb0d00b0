/*
 * Edits an ordered list of name/value header pairs, comparing names without regard to ASCII case.
 * Removal erases every matching entry, and setHeader appends its one replacement at the end, so a
 * set header moves behind the others. The policy and hop-by-hop helpers build on these two
 * operations.
 */
#include "embedded_proxy/proxy_headers.h"

#include <algorithm>

#include "platform/text.h"

namespace {

// One policy value without the directive: parts trimmed, empty parts dropped, joined with "; ".
std::string withoutDirective(std::string_view value, std::string_view directive) {
  std::string kept;
  for (const std::string_view rawPart : splitAt(value, ";")) {
    const std::string part = trimSpace(rawPart);
    // A part's first field names its directive: with the directive "frame-ancestors", the value
    // "default-src 'self'; frame-ancestors *" keeps only "default-src 'self'".
    if (part.empty() || equalsIgnoreCaseAscii(splitFields(part).front(), directive)) continue;
    if (!kept.empty()) kept += "; ";
    kept += part;
  }
  return kept;
}

}  // namespace

std::vector<std::string> headerValues(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCaseAscii(key, name)) values.push_back(value);
  }
  return values;
}

void removeHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return equalsIgnoreCaseAscii(header.first, name); });
}

void setHeader(HeaderList& headers, std::string_view name, std::string value) {
  removeHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

void allowSandboxedResponse(HeaderList& headers) {
  setHeader(headers, "Access-Control-Allow-Origin", "null");
  setHeader(headers, "Access-Control-Allow-Credentials", "true");
  // Appended rather than set, so any Vary values the website sent stay alongside this one.
  headers.emplace_back("Vary", "Origin");
}

void removeCSPDirective(HeaderList& headers, std::string_view headerName, std::string_view directive) {
  const std::vector<std::string> values = headerValues(headers, headerName);
  if (values.empty()) return;
  // Every value is taken out first and the kept ones are appended afterwards, so the reworked
  // values end up after all other headers.
  removeHeader(headers, headerName);
  for (const auto& value : values) {
    std::string kept = withoutDirective(value, directive);
    if (!kept.empty()) headers.emplace_back(std::string(headerName), std::move(kept));
  }
}

void removeHopByHopHeaders(HeaderList& headers) {
  for (const auto& connection : headerValues(headers, "Connection")) {
    // Names listed in Connection are removed before Connection itself; the loop walks a copy of
    // its values.
    for (const std::string_view option : splitAt(connection, ",")) removeHeader(headers, trimSpace(option));
  }
  for (const std::string_view name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                      "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    removeHeader(headers, name);
  }
}
