#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "embedded_proxy/url_reference.h"

// Rewrites, in one pass over the source, a page of the plain shape most websites serve: explicit
// html, head and body tags, elements closed in the order they were opened (tables included, with
// the tbody the parser adds), no paragraph, list item or cell that the parser would have to close by
// itself, no text in a table outside its cells, and none of the rarer elements with rules of their
// own (foreign content, templates, noscript, select, ...). Any character set: the page is read as
// carried text, as the full parse reads it. For such a page the result is byte for byte what parsing
// the whole document into a tree and writing the tree back gives, several times faster. Any other
// page gives nullopt and takes the full parse.
std::optional<std::string> rewritePlainHTML(std::string_view source, const EmbeddedTarget& target);
