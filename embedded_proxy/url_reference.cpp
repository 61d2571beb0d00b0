/*
 * Splits URL references into scheme, authority, path, query and fragment, checks them and
 * reassembles them. parseEmbeddedTarget reads the configured address with parseUrlReference.
 * rewriteEmbeddedReference parses a reference, clears its scheme and authority and prefixes its
 * path, then writes it back with formatUrlReference.
 */
#include "embedded_proxy/url_reference.h"

#include <algorithm>

#include "platform/text.h"

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isValidScheme(std::string_view scheme) {
  if (scheme.empty() || !isAsciiAlpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.'; });
}

bool hasValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A "%" needs two more bytes after it: "%4" at the end fails, while "%41" passes and the loop
    // skips both digits.
    if (i + 2 >= text.size()) return false;
    if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// unreserved, sub-delims and "%" (escapes are checked apart); bytes beyond ASCII are left to the resolver.
bool isHostByte(char c) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  return static_cast<unsigned char>(c) >= 0x80 || isAsciiAlpha(c) || isAsciiDigit(c) ||
         kAllowed.find(c) != std::string_view::npos;
}

bool isValidHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // A bracketed IP literal may only be followed by ":port"; its inside allows colons, which
  // elsewhere would split off the port.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = host.substr(1, close - 1);
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [](char c) { return c == ':' || isHostByte(c); }))
      return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    port = after.empty() ? after : after.substr(1);
    name = {};
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  return std::all_of(name.begin(), name.end(), isHostByte) && std::all_of(port.begin(), port.end(), isAsciiDigit) &&
         hasValidEscapes(name);
}

// The host without its port (and without the brackets of an IP literal's port part).
std::string_view hostName(std::string_view host) {
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.rfind(':'));
}


}  // namespace

// Keeps "%" so escapes already in the path pass through instead of being escaped again.
std::string escapeRequestPath(std::string_view rawPath) { return percentEncode(rawPath, "-._~!$&'()*+,;=:@/%"); }

std::string embeddedBaseHref(const EmbeddedTarget& target) {
  // Without "&" and "'", the value needs no escaping in an attribute.
  std::string href = "/embedded" + percentEncode(target.path, "-._~!$()*+,;=:@/%");
  // The trailing slash makes the last segment a directory: the path "/app" gives "/embedded/app/",
  // and an empty path gives "/embedded/".
  if (!href.ends_with('/')) href += '/';
  return href;
}

std::optional<UrlReference> parseUrlReference(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return std::nullopt;
  UrlReference ref;
  std::string_view rest = text;
  // The fragment is split off first, then the query, so "a#b?c" has the fragment "b?c" and no
  // query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    ref.hasFragment = true;
    ref.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    ref.hasQuery = true;
    ref.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // A colon counts only before any slash: "mailto:x" yields the scheme "mailto", "./a:b" stays a
  // path, and "1a:b" is rejected because "1a" is not a valid scheme.
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
    // Either a scheme, or a first path segment with a colon, which a relative reference may not have.
    const std::string_view scheme = rest.substr(0, colon);
    if (!isValidScheme(scheme)) return std::nullopt;
    ref.scheme = scheme;
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    ref.hasAuthority = true;
    const size_t end = rest.find('/', 2);
    std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      ref.hasUserInfo = true;
      ref.userInfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    if (!isValidHost(authority) || !hasValidEscapes(ref.userInfo)) return std::nullopt;
    ref.host = authority;
  }
  ref.path = rest;
  if (!hasValidEscapes(ref.path) || !hasValidEscapes(ref.fragment)) return std::nullopt;
  return ref;
}

std::string formatUrlReference(const UrlReference& ref) {
  std::string out;
  if (!ref.scheme.empty()) out += ref.scheme + ":";
  if (ref.hasAuthority) {
    out += "//";
    if (ref.hasUserInfo) out += ref.userInfo + "@";
    out += ref.host;
  }
  out += ref.path;
  // The has-flags keep empty parts apart from missing ones: an empty query still writes "?", so
  // "x?" comes back as "x?".
  if (ref.hasQuery) out += "?" + ref.query;
  if (ref.hasFragment) out += "#" + ref.fragment;
  return out;
}

std::optional<EmbeddedTarget> parseEmbeddedTarget(std::string_view address) {
  auto ref = parseUrlReference(address);
  if (!ref || !ref->hasAuthority || hostName(ref->host).empty()) return std::nullopt;
  const std::string scheme = toLowerAscii(ref->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return EmbeddedTarget{scheme, ref->host, ref->path, ref->query};
}

std::string rewriteEmbeddedReference(std::string_view reference, const EmbeddedTarget& target) {
  const std::string trimmed = trimSpace(reference);
  // Empty, fragment-only and unparsable references come back untouched, original spacing included.
  if (trimmed.empty() || trimmed[0] == '#') return std::string(reference);
  auto ref = parseUrlReference(trimmed);
  if (!ref) return std::string(reference);
  const bool relative = ref->scheme.empty() && !ref->hasAuthority;
  const bool sameSite = ref->hasAuthority && equalsIgnoreCaseAscii(ref->scheme, target.scheme) &&
                        equalsIgnoreCaseAscii(ref->host, target.host);
  // Only paths starting with "/" are rewritten; "a.png" and the scheme-less "//site.example/x"
  // stay as they are.
  if (!(relative || sameSite) || !ref->path.starts_with('/')) return std::string(reference);
  ref->scheme.clear();
  ref->hasAuthority = false;
  ref->hasUserInfo = false;
  ref->path = "/embedded" + ref->path;
  return formatUrlReference(*ref);
}
