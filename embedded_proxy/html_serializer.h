#pragma once
#include <string>
#include <string_view>

#include "embedded_proxy/html_document.h"

enum class Escaping { None, Text, Attribute };

// Writes carried text (see ByteCarrier) back as source bytes, escaped as the serialisation escapes
// text and attribute values: "&", "<", ">" and the no-break space, and '"' in attribute values.
// Characters that references produced are written as UTF-8 in a UTF-8 document, and as numeric
// references in any other.
class HtmlTextWriter {
 public:
  HtmlTextWriter(const ByteCarrier& carrier, std::string& out) : carrier_(carrier), out_(out) {}

  void write(std::string_view text, Escaping escaping);
  void raw(std::string_view text) { out_ += text; }

 private:
  const ByteCarrier& carrier_;
  std::string& out_;
};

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
