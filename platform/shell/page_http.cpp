/*
 * Looks up HTTP header values by name, ignoring ASCII case.
 */
#include "platform/shell/page_http.h"

#include "platform/text.h"

std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCaseAscii(key, name)) return value;
  }
  return "";
}
