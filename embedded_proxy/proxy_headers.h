#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/page_http.h"

// Header-list operations of the proxy. Names compare without regard to letter case.

std::vector<std::string> headerValues(const HeaderList& headers, std::string_view name);
void removeHeader(HeaderList& headers, std::string_view name);
// Replaces every value of the header by this one.
void setHeader(HeaderList& headers, std::string_view name, std::string value);

// Grants the sandboxed frame's opaque origin ("null") CORS access with credentials.
void allowSandboxedResponse(HeaderList& headers);

// Removes one directive from every value of a policy header; values left empty are dropped.
void removeCSPDirective(HeaderList& headers, std::string_view headerName, std::string_view directive);

// Connection-scoped headers (RFC 9110 section 7.6.1), including those the Connection header names:
// one hop's business, never forwarded.
void removeHopByHopHeaders(HeaderList& headers);
