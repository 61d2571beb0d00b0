#include "embedded_proxy/html_document.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/text.h"

namespace {

// Private-use blocks of 128 characters that may carry the source's high bytes, preferred in order:
// the BMP's private-use area first (three UTF-8 bytes each), then plane 15's.
constexpr char32_t kBmpPrivateUse = 0xE000;
constexpr int kBmpBlocks = (0xF900 - 0xE000) / 0x80;
constexpr char32_t kPlane15PrivateUse = 0xF0000;
constexpr int kPlane15Blocks = (0xFFF80 - 0xF0000) / 0x80;  // the last block holds noncharacters

int blockOf(char32_t c) {
  if (c >= kBmpPrivateUse && c < kBmpPrivateUse + kBmpBlocks * 0x80) return static_cast<int>((c - kBmpPrivateUse) / 0x80);
  if (c >= kPlane15PrivateUse && c < kPlane15PrivateUse + kPlane15Blocks * 0x80)
    return kBmpBlocks + static_cast<int>((c - kPlane15PrivateUse) / 0x80);
  return -1;
}

char32_t blockBase(int block) {
  return block < kBmpBlocks ? kBmpPrivateUse + 0x80 * block : kPlane15PrivateUse + 0x80 * (block - kBmpBlocks);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }
char lowerAscii(char c) { return isUpperAscii(c) ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point a numeric character reference at text[i] ("&#...") names, read as generously as
// the tokenizer would; values beyond Unicode saturate.
char32_t numericReferenceAt(std::string_view text, size_t i) {
  size_t k = i + 2;
  const bool hex = k < text.size() && (text[k] == 'x' || text[k] == 'X');
  if (hex) ++k;
  char32_t value = 0;
  for (; k < text.size(); ++k) {
    const int digit = hex ? hexValue(text[k]) : (isDigit(text[k]) ? text[k] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    if (value > 0x10FFFF) value = 0x110000;
  }
  return value;
}

std::string_view view(const char* text) { return text ? std::string_view(text) : std::string_view(); }

HtmlNamespace namespaceOf(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return HtmlNamespace::Svg;
    case GUMBO_NAMESPACE_MATHML: return HtmlNamespace::MathMl;
    default: return HtmlNamespace::Html;
  }
}

AttributeNamespace namespaceOf(GumboAttributeNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return AttributeNamespace::XLink;
    case GUMBO_ATTR_NAMESPACE_XML: return AttributeNamespace::Xml;
    case GUMBO_ATTR_NAMESPACE_XMLNS: return AttributeNamespace::Xmlns;
    default: return AttributeNamespace::None;
  }
}

// The name of a start tag gumbo has no constant for, read from its source text as the tokenizer
// reads it: up to white space, "/" or ">", lower-cased, NUL read as U+FFFD. (gumbo's own
// gumbo_tag_from_original_text also stops at characters such as a vertical tab.)
std::string unknownTagName(const GumboStringPiece& originalTag) {
  const std::string_view text(originalTag.data ? originalTag.data : "", originalTag.length);
  std::string name;
  for (size_t i = 1; i < text.size(); ++i) {  // after the "<"
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>') break;
    if (c == '\0') {
      name += "\xEF\xBF\xBD";
    } else {
      name += lowerAscii(c);
    }
  }
  return name;
}

// The element's local name: the tokenizer lower-cases tag names and foreign content restores the
// camel case of SVG names. Tags gumbo has no constant for keep their name in the source text.
std::string elementName(const GumboElement& element) {
  std::string name = element.tag != GUMBO_TAG_UNKNOWN ? gumbo_normalized_tagname(element.tag) : unknownTagName(element.original_tag);
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
    const GumboStringPiece piece{name.data(), name.size()};
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) name = adjusted;
  }
  return name;
}

// The attribute's name as written. gumbo, recording no parse errors, keeps the name of a repeated
// attribute without value and runs the next attribute's name onto it: "<a b b c>" gives "b" and "bc",
// the latter's source text "b c". The name written last in that text is the attribute's.
std::string writtenAttributeName(const GumboAttribute& attribute) {
  const std::string_view original(attribute.original_name.data, attribute.original_name.length);
  const size_t last = original.find_last_of("\t\n\f\r /");
  if (last == std::string_view::npos) return std::string(view(attribute.name));
  std::string name(original.substr(last + 1));
  for (char& c : name) c = lowerAscii(c);
  return name;
}

// Drops the attributes whose names came back from a run-on name and repeat an earlier one, as the
// tokenizer drops a repeated attribute.
void dropRepeatedAttributes(HtmlNode& element) {
  std::vector<HtmlAttribute> kept;
  for (auto& attribute : element.attributes) {
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const HtmlAttribute& earlier) {
      return earlier.ns == attribute.ns && earlier.name == attribute.name;
    });
    if (!repeated) kept.push_back(std::move(attribute));
  }
  element.attributes = std::move(kept);
}

const GumboVector& childrenOf(const GumboNode& node) {
  return node.type == GUMBO_NODE_DOCUMENT ? node.v.document.children : node.v.element.children;
}

// Where the doctype stood in the source: the first "<!doctype" outside the comments that precede it.
size_t doctypeOffset(std::string_view source, const GumboVector& documentChildren) {
  size_t from = 0;
  while (true) {
    size_t at = from;
    for (; at + 9 <= source.size(); ++at) {
      if (source[at] == '<' && source[at + 1] == '!' && equalsIgnoreCaseAscii(source.substr(at + 2, 7), "doctype")) break;
    }
    if (at + 9 > source.size()) return std::string_view::npos;
    from = at;
    for (unsigned i = 0; i < documentChildren.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(documentChildren.data[i]);
      if (child->type != GUMBO_NODE_COMMENT) break;
      const size_t start = child->v.text.start_pos.offset;
      const size_t end = start + child->v.text.original_text.length;
      if (at >= start && at < end) from = end;
    }
    if (from == at) return at;
  }
}

// gumbo parses with scripting disabled, where noscript content is markup; a browser reads it as
// raw text, as it reads noframes content. For the parse, "noscript" after "<" or "</" is respelled
// "noframes", each letter keeping its case, and every "noframes" in the tree is spelled back. A
// source with a "noframes" of its own is parsed as it is (noscript content as markup), since its
// noframes could not be told from the respelled ones.
// The tree-building rules for the two names agree in head, body, table, select and foreign content
// and for stray end tags. They still differ where noscript rarely stands: after "</head>" noframes
// goes back into the head where noscript opens the body; in a frameset noframes is kept where
// noscript is dropped; in a template, table rows after a noscript are dropped, not after noframes.
constexpr std::string_view kNoscript = "noscript";
constexpr std::string_view kNoframes = "noframes";

// `word` in lower case, found in `text` at `at` with any letter case.
bool wordAt(std::string_view text, size_t at, std::string_view word) {
  return at <= text.size() && equalsIgnoreCaseAscii(text.substr(at, word.size()), word);
}

size_t findWord(std::string_view text, std::string_view word, size_t from = 0) {
  for (size_t at = from; at + word.size() <= text.size(); ++at) {
    if (lowerAscii(text[at]) == word[0] && wordAt(text, at, word)) return at;
  }
  return std::string_view::npos;
}

// Writes `as` (lower case, as long as the word) over the word at `word`, with the word's case.
void respell(char* word, std::string_view as) {
  for (size_t i = 0; i < as.size(); ++i) word[i] = isUpperAscii(word[i]) ? static_cast<char>(as[i] - 'a' + 'A') : as[i];
}

enum class NoscriptTags { None, Respelled, LeftAsMarkup };

// Respells the noscript tags of the source noframes, unless it has a "noframes" of its own.
NoscriptTags respellNoscriptTags(std::string& source) {
  std::vector<size_t> names;
  for (size_t at = source.find('<'); at != std::string::npos; at = source.find('<', at + 1)) {
    const size_t name = at + 1 < source.size() && source[at + 1] == '/' ? at + 2 : at + 1;
    if (wordAt(source, name, kNoscript)) names.push_back(name);
  }
  if (names.empty()) return NoscriptTags::None;
  if (findWord(source, kNoframes) != std::string::npos) return NoscriptTags::LeftAsMarkup;
  for (const size_t name : names) respell(source.data() + name, kNoframes);
  return NoscriptTags::Respelled;
}

void spellNoscriptBack(std::string& text) {
  for (size_t at = findWord(text, kNoframes); at != std::string::npos; at = findWord(text, kNoframes, at + kNoframes.size())) {
    respell(text.data() + at, kNoscript);
  }
}

// The text spelled back, kept in `storage` when it changes.
std::string_view spellNoscriptBack(std::string_view text, std::deque<std::string>& storage) {
  if (findWord(text, kNoframes) == std::string_view::npos) return text;
  spellNoscriptBack(storage.emplace_back(text));
  return storage.back();
}

size_t countWords(std::string_view text, std::string_view word) {
  size_t count = 0;
  for (size_t at = findWord(text, word); at != std::string_view::npos; at = findWord(text, word, at + word.size())) ++count;
  return count;
}

// True when the decoded text holds no "noframes" but those written in its source: references
// cannot undo a written word (the word cannot overlap itself), but they can form one.
bool onlyWrittenNoframes(std::string_view decoded, const GumboStringPiece& original) {
  return countWords(decoded, kNoframes) == countWords(std::string_view(original.data, original.length), kNoframes);
}

// Where the text of an element's child comes from in the source.
enum class TextOrigin {
  Verbatim,        // raw text: every "noframes" in it is a respelled tag
  WithReferences,  // escapable raw text: references may form a "noframes" too
  Markup,          // tags end the text: a respelled tag is part of it only inside a CDATA section
};

TextOrigin textOriginIn(const GumboNode& parent) {
  if (parent.type != GUMBO_NODE_ELEMENT || parent.v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return TextOrigin::Markup;
  switch (parent.v.element.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PLAINTEXT: return TextOrigin::Verbatim;
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_TEXTAREA: return TextOrigin::WithReferences;
    default: return TextOrigin::Markup;
  }
}

// Spells the respelled noscript tags back in a new node made from `from`, a child of `parent`.
// False when a text holds a "noframes" that was formed otherwise (by references), or may have been
// (by markup around a CDATA section), so that respelled and formed words cannot be told apart.
bool spellNoscriptBack(HtmlNode& node, const GumboNode& from, const GumboNode& parent, std::deque<std::string>& storage) {
  switch (node.kind) {
    case HtmlNodeKind::Element:
      spellNoscriptBack(node.name);
      for (size_t a = 0; a < node.attributes.size(); ++a) {
        HtmlAttribute& attribute = node.attributes[a];
        spellNoscriptBack(attribute.name);
        if (findWord(attribute.value, kNoframes) == std::string::npos) continue;
        const auto* original = static_cast<const GumboAttribute*>(from.v.element.attributes.data[a]);
        if (!onlyWrittenNoframes(attribute.value, original->original_value)) return false;
        spellNoscriptBack(attribute.value);
      }
      return true;
    case HtmlNodeKind::Comment: node.data = spellNoscriptBack(node.data, storage); return true;
    case HtmlNodeKind::Text: {
      if (findWord(node.data, kNoframes) == std::string_view::npos) return true;
      const GumboStringPiece& original = from.v.text.original_text;
      switch (textOriginIn(parent)) {
        case TextOrigin::Verbatim: break;
        case TextOrigin::WithReferences:
          if (!onlyWrittenNoframes(node.data, original)) return false;
          break;
        case TextOrigin::Markup:
          if (std::string_view(original.data, original.length).find("<![CDATA[") != std::string_view::npos) return false;
          return true;
      }
      node.data = spellNoscriptBack(node.data, storage);
      return true;
    }
    case HtmlNodeKind::Doctype:
    case HtmlNodeKind::Document: return true;
  }
  return true;
}

}  // namespace

ByteCarrier ByteCarrier::forSource(std::string_view source) {
  const bool nonAscii = std::any_of(source.begin(), source.end(), [](char c) { return c & 0x80; });
  if (nonAscii && isValidUtf8(source)) return ByteCarrier(0);
  std::vector<bool> named(kBmpBlocks + kPlane15Blocks, false);
  for (size_t i = source.find("&#"); i != std::string_view::npos; i = source.find("&#", i + 2)) {
    if (const int block = blockOf(numericReferenceAt(source, i)); block >= 0) named[block] = true;
  }
  int block = 0;
  while (block + 1 < static_cast<int>(named.size()) && named[block]) ++block;
  return ByteCarrier(blockBase(block));
}

std::string ByteCarrier::carry(std::string_view source) const {
  if (!carriesBytes()) return std::string(source);
  const size_t high = static_cast<size_t>(std::count_if(source.begin(), source.end(), [](char c) { return c & 0x80; }));
  std::string out;
  out.reserve(source.size() + high * (base_ < 0x10000 ? 2 : 3));
  for (const char c : source) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      appendUtf8(out, base_ + (byte - 0x80));
    }
  }
  return out;
}

// The parser's output with the memory it lives in. Gumbo allocates through an arena that is freed
// whole: much faster than one malloc per token, and no recursive teardown of deep trees.
struct HtmlDocument::Parsed {
  std::string source;
  std::vector<void*> blocks;
  char* cursor = nullptr;
  size_t left = 0;
  size_t nextBlock = 64 * 1024;
  GumboOutput* output = nullptr;
  std::deque<std::string> respelledTexts;  // texts that differ from the parser's output

  ~Parsed() {
    for (void* block : blocks) std::free(block);
  }

  void* allocate(size_t size) {
    size = (size + 15) & ~size_t{15};
    if (size > left) {
      const size_t blockSize = std::max(size, nextBlock);
      nextBlock = std::min<size_t>(nextBlock * 2, 8 * 1024 * 1024);
      cursor = static_cast<char*>(std::malloc(blockSize));
      if (!cursor) std::abort();
      blocks.push_back(cursor);
      left = blockSize;
    }
    void* result = cursor;
    cursor += size;
    left -= size;
    return result;
  }

  static void* allocateFor(void* self, size_t size) { return static_cast<Parsed*>(self)->allocate(size); }
  static void release(void*, void*) {}
};

HtmlDocument::HtmlDocument(ByteCarrier carrier) : carrier_(carrier), parsed_(std::make_unique<Parsed>()) {}
HtmlDocument::~HtmlDocument() = default;

HtmlNode& HtmlDocument::newNode() {
  if (lastBlockUsed_ == lastBlockSize_) {
    lastBlockSize_ = std::clamp<size_t>(lastBlockSize_ * 2, 64, 16384);
    nodeBlocks_.push_back(std::make_unique<HtmlNode[]>(lastBlockSize_));
    lastBlockUsed_ = 0;
  }
  return nodeBlocks_.back()[lastBlockUsed_++];
}

HtmlNode& HtmlDocument::createElement(std::string name) {
  HtmlNode& node = newNode();
  node.name = std::move(name);
  return node;
}

Result<std::unique_ptr<HtmlDocument>> HtmlDocument::parse(std::string_view bytes) {
  const ByteCarrier carrier = ByteCarrier::forSource(bytes);
  std::string source = carrier.carry(bytes);
  NoscriptTags tags = respellNoscriptTags(source);
  auto document = parseCarried(carrier, std::move(source), bytes.size(), tags == NoscriptTags::Respelled);
  if (document && !*document) {
    // Respelled and source words could not be told apart: parse the source as it stands.
    tags = NoscriptTags::LeftAsMarkup;
    document = parseCarried(carrier, carrier.carry(bytes), bytes.size(), false);
  }
  if (document) (*document)->scriptingEnabled_ = tags != NoscriptTags::LeftAsMarkup;
  return document;
}

Result<std::unique_ptr<HtmlDocument>> HtmlDocument::parseCarried(ByteCarrier carrier, std::string carried, size_t sourceSize,
                                                                 bool noscriptRespelled) {
  std::unique_ptr<HtmlDocument> document(new HtmlDocument(carrier));
  document->sourceSize_ = sourceSize;
  Parsed& parsed = *document->parsed_;
  parsed.source = std::move(carried);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Parsed::allocateFor;
  options.deallocator = &Parsed::release;
  options.userdata = &parsed;
  // Parse errors are of no use here, and recording them costs time and memory that grow with the
  // depth of the page (each error copies the stack of open elements).
  options.max_errors = 0;
  parsed.output = gumbo_parse_with_options(&options, parsed.source.data(), parsed.source.size());
  if (!parsed.output || !parsed.output->document) return fail("the HTML parser returned no document");

  const GumboNode* gumboRoot = parsed.output->document;
  HtmlNode& root = document->newNode();
  root.kind = HtmlNodeKind::Document;
  document->root_ = &root;

  std::vector<std::pair<const GumboNode*, HtmlNode*>> pending{{gumboRoot, &root}};
  while (!pending.empty()) {
    const auto [source, target] = pending.back();
    pending.pop_back();
    const GumboVector& children = childrenOf(*source);
    target->children.reserve(children.length);
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      HtmlNode& node = document->newNode();
      bool namesRanOn = false;
      switch (child->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& element = child->v.element;
          node.kind = HtmlNodeKind::Element;
          node.ns = namespaceOf(element.tag_namespace);
          node.name = elementName(element);
          node.attributes.reserve(element.attributes.length);
          for (unsigned a = 0; a < element.attributes.length; ++a) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[a]);
            std::string name = writtenAttributeName(*attribute);
            namesRanOn = namesRanOn || name != view(attribute->name);
            node.attributes.push_back({namespaceOf(attribute->attr_namespace), std::move(name), std::string(view(attribute->value))});
          }
          pending.emplace_back(child, &node);
          break;
        }
        case GUMBO_NODE_COMMENT:
          node.kind = HtmlNodeKind::Comment;
          node.data = view(child->v.text.text);
          break;
        default:  // text, white space, CDATA sections
          node.kind = HtmlNodeKind::Text;
          node.data = view(child->v.text.text);
          break;
      }
      if (noscriptRespelled && !spellNoscriptBack(node, *child, *source, parsed.respelledTexts)) return nullptr;
      if (namesRanOn) dropRepeatedAttributes(node);
      target->children.push_back(&node);
    }
  }

  const GumboDocument& gumboDocument = gumboRoot->v.document;
  if (gumboDocument.has_doctype) {
    HtmlNode& doctype = document->newNode();
    doctype.kind = HtmlNodeKind::Doctype;
    doctype.name = view(gumboDocument.name);
    if (*gumboDocument.public_identifier) doctype.publicId = view(gumboDocument.public_identifier);
    if (*gumboDocument.system_identifier) doctype.systemId = view(gumboDocument.system_identifier);
    if (noscriptRespelled) {  // nothing in a doctype decodes references: every "noframes" was respelled
      spellNoscriptBack(doctype.name);
      if (doctype.publicId) doctype.publicId = spellNoscriptBack(*doctype.publicId, parsed.respelledTexts);
      if (doctype.systemId) doctype.systemId = spellNoscriptBack(*doctype.systemId, parsed.respelledTexts);
    }
    // Only comments can come before a doctype; keep those that did in front of it.
    const size_t offset = doctypeOffset(parsed.source, gumboDocument.children);
    size_t index = 0;
    while (index < gumboDocument.children.length) {
      const auto* child = static_cast<const GumboNode*>(gumboDocument.children.data[index]);
      if (child->type != GUMBO_NODE_COMMENT || offset == std::string_view::npos || child->v.text.start_pos.offset > offset) break;
      ++index;
    }
    root.children.insert(root.children.begin() + static_cast<std::ptrdiff_t>(index), &doctype);
  }
  return document;
}
