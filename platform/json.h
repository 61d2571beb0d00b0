#pragma once
#include <nlohmann/json.hpp>

// Member order is kept as written, so records serialise in the order of their fields.
using Json = nlohmann::ordered_json;

#include <string>
#include <string_view>

// A JSON string literal with the escaping the launcher's files use: quote, backslash and control
// characters escaped, and <, >, & written as \u003c, \u003e, \u0026 (U+2028 and U+2029 too).
// Invalid UTF-8 bytes become U+FFFD.
std::string quoteJsonString(std::string_view text);
