#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "embedded_proxy/url_reference.h"

// Rewrites, in one pass over the source, a page of the plain shape most websites serve: UTF-8 (or
// ASCII) text, explicit html, head and body tags, elements closed in the order they were opened,
// no tables, forms, lists or paragraphs that the parser would have to close by itself, and none of
// the rarer elements with rules of their own (foreign content, templates, noscript, ...). For such
// a page the result is byte for byte what parsing the whole document into a tree and writing the
// tree back gives, several times faster. Any other page gives nullopt and takes the full parse.
std::optional<std::string> rewritePlainHTML(std::string_view source, const EmbeddedTarget& target);
