#pragma once
#include <optional>
#include <string>
#include <string_view>

// A URL or relative reference split into its RFC 3986 components, each kept as written.
struct UrlReference {
  std::string scheme;  // empty when the reference has none
  bool hasAuthority = false;
  std::string userInfo;  // without the "@"
  bool hasUserInfo = false;
  std::string host;  // with ":port" when one is written
  std::string path;
  std::string query;  // without the "?"
  bool hasQuery = false;
  std::string fragment;  // without the "#"
  bool hasFragment = false;
};

// Splits a reference into its components. Fails (nullopt) on control characters, a malformed
// scheme, a colon in the first segment of a scheme-less path, a bad port, a malformed host or an
// invalid percent escape outside the query.
std::optional<UrlReference> parseUrlReference(std::string_view text);

// The RFC 3986 recomposition of the components.
std::string formatUrlReference(const UrlReference& reference);

// The configured website: scheme ("http" or "https", lower case), host with its port as written,
// path and query.
struct EmbeddedTarget {
  std::string scheme;
  std::string host;
  std::string path;
  std::string query;

  // scheme "://" host: the Origin the website expects from its own pages.
  std::string origin() const { return scheme + "://" + host; }
};

// The path bytes as a request target may carry them: escapes stay as written (an escaped "/" is not
// the plain one), every other byte that may not stand in a path is escaped.
std::string escapeRequestPath(std::string_view rawPath);

// The base address of every rewritten page: "/embedded" followed by the target's path as a folder,
// so that relative references resolve against the configured address as on the website itself.
// Safe to write into an attribute value unescaped.
std::string embeddedBaseHref(const EmbeddedTarget& target);

// Fails (nullopt) on an address that is not a URL, has no host, or has a scheme other than http or https.
std::optional<EmbeddedTarget> parseEmbeddedTarget(std::string_view address);

// Maps a root-relative reference, or an absolute one to the target's scheme and host, into the
// "/embedded" space of the page's origin; returns every other reference unchanged.
std::string rewriteEmbeddedReference(std::string_view reference, const EmbeddedTarget& target);
