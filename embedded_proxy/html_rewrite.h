#pragma once
#include <string>
#include <string_view>

#include "embedded_proxy/html_document.h"
#include "embedded_proxy/url_reference.h"
#include "platform/error.h"

// Gives the first attribute named `name` (letter case ignored) the value, or adds the attribute at
// the end of the element's attributes.
void setHTMLAttribute(HtmlNode& element, std::string_view name, std::string value);

// Rewrites an HTML document for the embedded frame: src, href, action and poster attributes mapped
// with rewriteEmbeddedReference, the base address forced to "/embedded/", the rest kept.
Result<std::string> rewriteEmbeddedHTML(std::string_view body, const EmbeddedTarget& target);
