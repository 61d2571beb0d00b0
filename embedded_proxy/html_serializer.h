#pragma once
#include <string>

#include "embedded_proxy/html_document.h"

// Writes the document in the HTML serialisation of the WHATWG standard (the fragment serialisation
// applied to the document node; attribute values escape "<" and ">" too, as the standard does since
// 2025), with the source's bytes restored. Where the standard's text would
// not give the same tree or mode back, the tree wins:
// - the doctype keeps its public and system identifiers, so the rendering mode stays as it was;
// - a pre, textarea or listing whose text begins with a line feed gets the extra line feed that the
//   parser drops again;
// - characters that character references produced (not source bytes) are written as numeric
//   references in text and attribute values, since the document's character set is unknown here;
// - noscript content is written as raw text, as the parse read it (with scripting enabled), or as
//   markup where the parse read it as markup (HtmlDocument::scriptingEnabled);
// - a plaintext element ends the document, as it did in the source.
std::string serializeHtml(const HtmlDocument& document);
