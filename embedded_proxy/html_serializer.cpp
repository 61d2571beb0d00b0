/*
 * Writes a parsed HtmlDocument back as HTML text. serializeHtml walks the tree with an explicit
 * stack and writes tags, comments and doctypes itself. It passes every name, value and text
 * through HtmlTextWriter::write, which escapes for the context and turns carried characters back
 * into source bytes through the document's ByteCarrier. The helpers decide which elements get no
 * children or end tag, which hold raw text, and which need their leading line feed restored.
 */
#include "embedded_proxy/html_serializer.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace {

// Only HTML elements count, so an SVG or MathML element with one of these names still gets its end
// tag. A void element is never pushed on the stack, so its children and end tag are not written.
bool isVoidElement(const HtmlNode& node) {
  static constexpr std::array<std::string_view, 18> kVoid = {"area", "base", "basefont", "bgsound", "br",    "col",
                                                             "embed", "frame", "hr",     "img",     "input", "keygen",
                                                             "link", "meta",  "param",  "source",  "track", "wbr"};
  if (node.ns != HtmlNamespace::Html) return false;
  for (const auto name : kVoid) {
    if (node.name == name) return true;
  }
  return false;
}

// Text under these elements is written unescaped. The parser reads it without references, so "a &&
// b" in a script must stay as it is. noscript counts only when scripting was enabled for the
// parse.
bool holdsRawText(const HtmlNode& node, bool scriptingEnabled) {
  static constexpr std::array<std::string_view, 7> kRaw = {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"};
  if (node.kind != HtmlNodeKind::Element || node.ns != HtmlNamespace::Html) return false;
  for (const auto name : kRaw) {
    if (node.name == name) return true;
  }
  return scriptingEnabled && node.name == "noscript";
}

// The parser drops one line feed right after these start tags. Text "\nabc" in a pre is therefore
// written as "<pre>\n\nabc", so that the reparse keeps the first line feed.
bool keepsLeadingNewline(const HtmlNode& node) {
  return (node.isHtmlElement("pre") || node.isHtmlElement("textarea") || node.isHtmlElement("listing")) &&
         !node.children.empty() && node.children.front()->kind == HtmlNodeKind::Text &&
         node.children.front()->data.starts_with('\n');
}

// Null means the character is written as it is. None escapes nothing, Text escapes "&", "<" and
// ">", and Attribute also escapes '"'.
const char* escapeFor(char c, Escaping escaping) {
  switch (c) {
    case '&': return escaping == Escaping::None ? nullptr : "&amp;";
    case '<': return escaping == Escaping::None ? nullptr : "&lt;";
    case '>': return escaping == Escaping::None ? nullptr : "&gt;";
    case '"': return escaping == Escaping::Attribute ? "&quot;" : nullptr;
    default: return nullptr;
  }
}

bool isNoBreakSpaceAt(std::string_view text, size_t i) { return text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0'; }

// One UTF-8 character at text[i]; the tree's texts are valid UTF-8, anything else passes as a byte.
size_t decode(std::string_view text, size_t i, char32_t& c) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  // The length comes from the lead byte: 0xC2 gives 2, 0xE4 gives 3 and 0xF0 gives 4. A
  // continuation byte counts as length 1 and, like a cut-off sequence, gives 0xFFFFFFFF, a value
  // no carried character has.
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || i + length > text.size()) {
    c = 0xFFFFFFFF;
    return 1;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. For C2 A0 this gives (0x02 <<
  // 6) | 0x20 = 0xA0.
  c = lead & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (at(i + k) & 0x3F);
  return length;
}

void writeAttributeName(HtmlTextWriter& writer, const HtmlAttribute& attribute) {
  switch (attribute.ns) {
    case AttributeNamespace::XLink: writer.raw("xlink:"); break;
    case AttributeNamespace::Xml: writer.raw("xml:"); break;
    case AttributeNamespace::Xmlns:
      // An attribute of the xmlns namespace named "xmlns" itself is written bare. Others get the
      // prefix, as in xmlns:xlink.
      if (attribute.name != "xmlns") writer.raw("xmlns:");
      break;
    case AttributeNamespace::None: break;
  }
  writer.write(attribute.name, Escaping::None);
}

void writeStartTag(HtmlTextWriter& writer, const HtmlNode& element) {
  writer.raw("<");
  writer.write(element.name, Escaping::None);
  for (const auto& attribute : element.attributes) {
    writer.raw(" ");
    writeAttributeName(writer, attribute);
    writer.raw("=\"");
    writer.write(attribute.value, Escaping::Attribute);
    writer.raw("\"");
  }
  writer.raw(">");
  if (keepsLeadingNewline(element)) writer.raw("\n");
}

void writeQuoted(HtmlTextWriter& writer, std::string_view text) {
  // The tokenizer ends an identifier at the quote that opened it. An identifier that holds '"' was
  // therefore read between single quotes and is written back between them.
  const std::string_view quote = text.find('"') == std::string_view::npos ? "\"" : "'";
  writer.raw(quote);
  writer.write(text, Escaping::None);
  writer.raw(quote);
}

void writeDoctype(HtmlTextWriter& writer, const HtmlNode& doctype) {
  writer.raw("<!DOCTYPE ");
  writer.write(doctype.name, Escaping::None);
  if (doctype.publicId) {
    writer.raw(" PUBLIC ");
    writeQuoted(writer, *doctype.publicId);
  } else if (doctype.systemId) {
    writer.raw(" SYSTEM");
  }
  if (doctype.systemId) {
    writer.raw(" ");
    writeQuoted(writer, *doctype.systemId);
  }
  writer.raw(">");
}

}  // namespace

std::string serializeHtml(const HtmlDocument& document) {
  std::string out;
  // Sized for about the source length, with an eighth more plus 256 bytes for escapes and the base
  // tag. An 8000-byte source reserves 9256.
  out.reserve(document.sourceSize() + document.sourceSize() / 8 + 256);
  HtmlTextWriter writer(document.carrier(), out);
  // Depth-first without recursion: documents may nest elements arbitrarily deep.
  struct Frame {
    const HtmlNode* node;
    size_t next;
  };
  // Each frame holds an open node and the index of its next child. The document node at the root
  // writes no tags of its own.
  std::vector<Frame> stack{{&document.root(), 0}};
  while (!stack.empty()) {
    // `frame` and `parent` are read before any push in this pass. A push_back may move the stack,
    // so neither is used after one.
    Frame& frame = stack.back();
    const HtmlNode& parent = *frame.node;
    if (frame.next == parent.children.size()) {
      if (parent.kind == HtmlNodeKind::Element) {
        writer.raw("</");
        writer.write(parent.name, Escaping::None);
        writer.raw(">");
      }
      stack.pop_back();
      continue;
    }
    // The index is advanced before the child's frame is pushed, so when the child is done the
    // parent resumes at the following child.
    const HtmlNode& node = *parent.children[frame.next++];
    switch (node.kind) {
      case HtmlNodeKind::Element:
        writeStartTag(writer, node);
        if (node.isHtmlElement("plaintext")) {
          // The parser reads everything after this start tag as its text, so nothing can follow it:
          // end tags written here would come back as visible text.
          for (const HtmlNode* child : node.children) writer.write(child->data, Escaping::None);
          return out;
        }
        if (!isVoidElement(node)) stack.push_back({&node, 0});
        break;
      case HtmlNodeKind::Text:
        writer.write(node.data, holdsRawText(parent, document.scriptingEnabled()) ? Escaping::None : Escaping::Text);
        break;
      case HtmlNodeKind::Comment:
        writer.raw("<!--");
        writer.write(node.data, Escaping::None);
        writer.raw("-->");
        break;
      case HtmlNodeKind::Doctype: writeDoctype(writer, node); break;
      case HtmlNodeKind::Document: break;
    }
  }
  return out;
}

void HtmlTextWriter::write(std::string_view text, Escaping escaping) {
  // Unchanged bytes are appended in runs. Only an escape or a recoded character breaks a run,
  // which first flushes what came before it.
  size_t plain = 0;  // start of the run not yet written
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const char* escape = escapeFor(text[i], escaping);
      if (escape) {
        out_.append(text, plain, i - plain);
        out_ += escape;
        plain = i + 1;
      }
      ++i;
      continue;
    }
    // UTF-8 text passes as it is, but for the no-break space that the standard writes as "&nbsp;".
    if (!carrier_.carriesBytes() && !(escaping != Escaping::None && isNoBreakSpaceAt(text, i))) {
      ++i;
      continue;
    }
    out_.append(text, plain, i - plain);
    char32_t c = 0;
    const size_t length = decode(text, i, c);
    // A carried character becomes its source byte again: byteOf gives 0x80 plus its offset in the
    // block, so offset 5 gives byte 0x85.
    if (const int carried = carrier_.byteOf(c); carried >= 0) {
      out_ += static_cast<char>(carried);
    } else if (escaping == Escaping::None) {
      out_.append(text, i, length);
    } else if (c == 0xA0) {
      out_ += "&nbsp;";
    } else {
      // Other characters, which references produced, are written as hexadecimal references: U+2019
      // becomes "&#x2019;".
      fmt::format_to(std::back_inserter(out_), "&#x{:X};", static_cast<uint32_t>(c));
    }
    i += length;
    plain = i;
  }
  out_.append(text, plain);
}
