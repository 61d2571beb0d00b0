#pragma once
#include <string>
#include <string_view>

#include "embedded_proxy/html_document.h"
#include "embedded_proxy/url_reference.h"
#include "platform/error.h"

// True for the attributes whose references are mapped into the embedded space: src, href, action
// and poster (letter case ignored).
bool namesEmbeddedReference(std::string_view attributeName);

// Gives the first attribute named `name` (letter case ignored) the value, or adds the attribute at
// the end of the element's attributes.
void setHTMLAttribute(HtmlNode& element, std::string_view name, std::string value);

// Rewrites an HTML document for the embedded frame: src, href, action and poster attributes mapped
// with rewriteEmbeddedReference, the base address forced to embeddedBaseHref, the rest kept. A page of
// plain shape is rewritten in one pass (rewritePlainHTML), any other through the document tree.
Result<std::string> rewriteEmbeddedHTML(std::string_view body, const EmbeddedTarget& target);

// The same through the document tree, whatever the page's shape.
Result<std::string> rewriteEmbeddedHTMLThroughTree(std::string_view body, const EmbeddedTarget& target);
