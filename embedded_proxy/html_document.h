#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// An HTML document as the WHATWG parsing algorithm builds it (parsed by gumbo), held as a small
// tree of our own so that attributes can be changed and elements added.
//
// Text in the tree is "carried" text: the parser reads UTF-8 only, so every source byte 0x80-0xFF
// travels through it as one private-use character (see ByteCarrier). A document in any character
// set therefore comes back with its own bytes, while characters that character references produced
// stay real characters that the serialiser can write as references.
//
// The document is parsed as a browser with scripting enabled parses it (noscript content is raw
// text), but for the rare source whose noscript tags cannot be told from noframes ones: there
// noscript content is markup, as HtmlDocument::scriptingEnabled says.

enum class HtmlNodeKind { Document, Doctype, Element, Text, Comment };
enum class HtmlNamespace { Html, Svg, MathMl };
enum class AttributeNamespace { None, XLink, Xml, Xmlns };

struct HtmlAttribute {
  AttributeNamespace ns = AttributeNamespace::None;
  std::string name;  // local name, as the parser adjusted it (lower case, SVG camel case)
  std::string value;
};

struct HtmlNode {
  HtmlNodeKind kind = HtmlNodeKind::Element;
  HtmlNamespace ns = HtmlNamespace::Html;
  std::string name;       // element local name; doctype name
  std::string_view data;  // text and comment data
  std::vector<HtmlAttribute> attributes;
  std::vector<HtmlNode*> children;  // for a template element: the children of its contents
  std::optional<std::string_view> publicId;  // doctype only
  std::optional<std::string_view> systemId;  // doctype only

  bool isHtmlElement(std::string_view localName) const {
    return kind == HtmlNodeKind::Element && ns == HtmlNamespace::Html && name == localName;
  }
};

// Carries source bytes 0x80-0xFF through the UTF-8 parser as the 128 characters of one private-use
// block. The block is chosen so that no numeric character reference in the source names one of its
// characters, so carried bytes and referenced characters never mix up.
//
// A source that is valid UTF-8 and holds non-ASCII text is taken to be UTF-8 (a legacy charset
// practically never forms valid UTF-8 throughout): nothing is carried, so its characters, and those
// that references produce, are written back as UTF-8. Carrying triples the size of Chinese text the
// parser must read.
class ByteCarrier {
 public:
  static ByteCarrier forSource(std::string_view source);
  // False when the source is UTF-8 text and passes through the parser as it is.
  bool carriesBytes() const { return base_ != 0; }
  // The source with every byte >= 0x80 replaced by its carrying character.
  std::string carry(std::string_view source) const;
  // The source byte a character carries, or -1 for any other character.
  int byteOf(char32_t c) const {
    return carriesBytes() && c >= base_ && c < base_ + 0x80 ? static_cast<int>(0x80 + (c - base_)) : -1;
  }

 private:
  explicit ByteCarrier(char32_t base) : base_(base) {}
  char32_t base_;  // 0: nothing carried
};

class HtmlDocument {
 public:
  // Parses bytes as a whole document; the parser adds html, head and body where they are missing.
  static Result<std::unique_ptr<HtmlDocument>> parse(std::string_view bytes);

  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  ~HtmlDocument();

  HtmlNode& root() { return *root_; }
  const HtmlNode& root() const { return *root_; }
  const ByteCarrier& carrier() const { return carrier_; }
  // The length of the parsed bytes: about the length of the document written back.
  size_t sourceSize() const { return sourceSize_; }
  // False when noscript content was parsed as markup, so that it must be written back as markup.
  bool scriptingEnabled() const { return scriptingEnabled_; }

  // A new HTML element owned by the document, not yet placed in the tree.
  HtmlNode& createElement(std::string name);

 private:
  struct Parsed;
  explicit HtmlDocument(ByteCarrier carrier);
  // Parses the carried source, in which the noscript tags may have been respelled noframes. Null
  // when the respelled words cannot all be told apart from the tree's other "noframes".
  static Result<std::unique_ptr<HtmlDocument>> parseCarried(ByteCarrier carrier, std::string carried, size_t sourceSize,
                                                            bool noscriptRespelled);
  // A default node with an address that never changes. Nodes come in blocks that grow with the
  // document: one allocation per block rather than per few nodes.
  HtmlNode& newNode();

  ByteCarrier carrier_;
  size_t sourceSize_ = 0;
  bool scriptingEnabled_ = true;
  std::unique_ptr<Parsed> parsed_;  // the parser's output, which the tree's texts point into
  std::vector<std::unique_ptr<HtmlNode[]>> nodeBlocks_;
  size_t lastBlockSize_ = 0;
  size_t lastBlockUsed_ = 0;
  HtmlNode* root_ = nullptr;
};
