#include "embedded_proxy/plain_html_rewrite.h"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <vector>

#include "embedded_proxy/html_entities.h"
#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/html_serializer.h"
#include "platform/text.h"

// The rewriting follows the tokenizer and the tree-building rules for the constructs it accepts, and
// gives up (NotPlain) on anything where the parser would build a tree that differs from the order
// of the tags, or where gumbo departs from the standard. What is accepted is checked against the
// full parse by a differential fuzzer.

namespace {

struct NotPlain {};

[[noreturn]] void notPlain() { throw NotPlain{}; }

bool isTagSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int digitValue(char c, bool hex) {
  if (isDigit(c)) return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithIgnoreCase(std::string_view text, size_t at, std::string_view lowerWord) {
  if (text.size() - at < lowerWord.size()) return false;
  for (size_t i = 0; i < lowerWord.size(); ++i) {
    if (lowerAscii(text[at + i]) != lowerWord[i]) return false;
  }
  return true;
}

// Characters gumbo replaces by U+FFFD when they are in the source or a numeric reference names them.
bool replacedByParser(char32_t c) {
  return c == 0 || (c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xD && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c > 0x10FFFF;
}

// True when the carried text holds a character the parser would replace. Carried text is UTF-8.
bool holdsReplacedCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (replacedByParser(byte) && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r') return true;
      ++i;
      continue;
    }
    char32_t c = 0;
    const size_t length = decodeUtf8(text, i, c);
    if (length == 0 || replacedByParser(c)) return true;
    i += length;
  }
  return false;
}

// The source as the parser reads it: CR LF and a lone CR become LF.
std::string withLineFeeds(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\r') {
      out += source[i];
    } else {
      out += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Both the noscript rules (content parsed as raw text) and their fallback are left to the full parse.
bool hasNoscriptTag(std::string_view source) {
  for (size_t at = source.find('<'); at != std::string_view::npos; at = source.find('<', at + 1)) {
    const size_t name = at + 1 < source.size() && source[at + 1] == '/' ? at + 2 : at + 1;
    if (startsWithIgnoreCase(source, name, "noscript")) return true;
  }
  return false;
}

// How the body treats a start tag, for the elements whose rules are followed here.
enum class Kind {
  Ordinary,        // inserted where it stands
  Anchor,          // an open <a> would be closed by the next one
  Button,          // an open <button> would be closed by the next one
  HeadVoid,        // void elements of the head, also allowed in the body
  Void,
  Block,           // closes an open paragraph
  Heading,         // closes an open paragraph and an open heading
  Pre,             // closes an open paragraph and drops the line feed that follows it
  Form,            // closes an open paragraph; a form inside a form is dropped
  ListItem,        // closes an open paragraph and an open list item
  DefinitionItem,  // closes an open paragraph and an open dd or dt
  Hr,              // a void element that closes an open paragraph
  Title,           // text with references up to </title>
  Textarea,        // as title, and drops the line feed that follows it
  RawText,         // style and iframe: text as it is up to the end tag
  Script,
  Table,           // closes an open paragraph; inside, only sections, rows and cells
  TableSection,    // tbody, thead and tfoot, in a table
  Row,             // in a table section, or in a table (in an implied tbody)
  Cell,            // td and th, in a row
  Unsupported,
};

Kind kindOf(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_UNKNOWN:  // custom elements and names the parser has no rule for
    case GUMBO_TAG_ABBR: case GUMBO_TAG_ACRONYM: case GUMBO_TAG_AUDIO: case GUMBO_TAG_B: case GUMBO_TAG_BDI:
    case GUMBO_TAG_BDO: case GUMBO_TAG_BIG: case GUMBO_TAG_CANVAS: case GUMBO_TAG_CITE: case GUMBO_TAG_CODE:
    case GUMBO_TAG_DATA: case GUMBO_TAG_DEL: case GUMBO_TAG_DFN: case GUMBO_TAG_EM: case GUMBO_TAG_FONT:
    case GUMBO_TAG_I: case GUMBO_TAG_INS: case GUMBO_TAG_KBD: case GUMBO_TAG_LABEL: case GUMBO_TAG_MAP:
    case GUMBO_TAG_MARK: case GUMBO_TAG_METER: case GUMBO_TAG_OUTPUT: case GUMBO_TAG_PROGRESS: case GUMBO_TAG_Q:
    case GUMBO_TAG_S: case GUMBO_TAG_SAMP: case GUMBO_TAG_SMALL: case GUMBO_TAG_SPAN: case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_STRONG: case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_TIME: case GUMBO_TAG_TT:
    case GUMBO_TAG_U: case GUMBO_TAG_VAR: case GUMBO_TAG_VIDEO:
      return Kind::Ordinary;
    case GUMBO_TAG_A: return Kind::Anchor;
    case GUMBO_TAG_BUTTON: return Kind::Button;
    case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
      return Kind::HeadVoid;
    case GUMBO_TAG_AREA: case GUMBO_TAG_BR: case GUMBO_TAG_EMBED: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return Kind::Void;
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR: case GUMBO_TAG_DIV: case GUMBO_TAG_DL:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_UL:
      return Kind::Block;
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
      return Kind::Heading;
    case GUMBO_TAG_PRE: return Kind::Pre;
    case GUMBO_TAG_FORM: return Kind::Form;
    case GUMBO_TAG_LI: return Kind::ListItem;
    case GUMBO_TAG_DD: case GUMBO_TAG_DT: return Kind::DefinitionItem;
    case GUMBO_TAG_HR: return Kind::Hr;
    case GUMBO_TAG_TITLE: return Kind::Title;
    case GUMBO_TAG_TEXTAREA: return Kind::Textarea;
    case GUMBO_TAG_STYLE: case GUMBO_TAG_IFRAME: return Kind::RawText;
    case GUMBO_TAG_SCRIPT: return Kind::Script;
    case GUMBO_TAG_TABLE: return Kind::Table;
    case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: return Kind::TableSection;
    case GUMBO_TAG_TR: return Kind::Row;
    case GUMBO_TAG_TD: case GUMBO_TAG_TH: return Kind::Cell;
    default: return Kind::Unsupported;
  }
}

bool closesParagraph(Kind kind) {
  switch (kind) {
    case Kind::Block: case Kind::Heading: case Kind::Pre: case Kind::Form: case Kind::ListItem:
    case Kind::DefinitionItem: case Kind::Hr: case Kind::Table:
      return true;
    default: return false;
  }
}

bool isHeading(GumboTag tag) { return tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6; }

// Elements that end the search for an open list item below them, in every version of the rules.
bool endsListItemSearch(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_MENU: case GUMBO_TAG_DIR: case GUMBO_TAG_DL:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_NAV: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_FORM: case GUMBO_TAG_BUTTON: case GUMBO_TAG_TABLE: case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return true;
    default: return false;
  }
}

struct Attribute {
  std::string name;
  std::string value;  // references decoded
};

struct Tag {
  bool end = false;
  std::string name;  // lower case
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::vector<Attribute> attributes;  // the first `count` are this tag's; the rest keep their memory
  size_t count = 0;
};

bool isTableContext(GumboTag tag) {
  return tag == GUMBO_TAG_TABLE || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TFOOT || tag == GUMBO_TAG_TR;
}

struct OpenElement {
  GumboTag tag;
  std::string name;
  bool implied = false;  // a tbody the parser adds for a row written directly in a table
};

// What a character reference stands for; length 0 when the "&" is a plain character.
struct Reference {
  size_t length = 0;
  char32_t first = 0;
  char32_t second = 0;
};

// The reference at text[at] == '&' as the tokenizer reads it. The text ends where the attribute
// value or text run ends, so the character after it is never "=" or a letter or digit.
Reference referenceAt(std::string_view text, size_t at, bool inAttribute) {
  size_t p = at + 1;
  if (p < text.size() && text[p] == '#') {
    ++p;
    const bool hex = p < text.size() && (text[p] == 'x' || text[p] == 'X');
    if (hex) ++p;
    const size_t digits = p;
    char32_t value = 0;
    for (int digit; p < text.size() && (digit = digitValue(text[p], hex)) >= 0; ++p) {
      value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
    }
    if (p == digits) return {};  // "&#" and "&#x" without digits stay as written
    if (replacedByParser(value)) notPlain();
    if (p < text.size() && text[p] == ';') ++p;
    return {p - at, value, 0};
  }
  size_t end = p;
  while (end < text.size() && end - p < 32 && isAlnum(text[end])) ++end;
  if (end < text.size() && text[end] == ';') {
    if (const auto* named = findNamedCharacterReference(text.substr(p, end + 1 - p))) return {end + 1 - at, named->first, named->second};
  }
  // The longest name that may be written without its semicolon.
  for (size_t length = end - p; length > 0; --length) {
    if (const auto* named = findNamedCharacterReference(text.substr(p, length))) {
      const size_t after = p + length;
      // In an attribute value "&copy=1" stays as written: it is more likely a query than a reference.
      if (inAttribute && after < text.size() && (text[after] == '=' || isAlnum(text[after]))) return {};
      return {after - at, named->first, named->second};
    }
  }
  return {};
}

class PlainRewriter {
 public:
  // `source`: the page as carried text (see ByteCarrier), line feeds as the parser reads them.
  PlainRewriter(std::string_view source, size_t sourceSize, const ByteCarrier& carrier, const EmbeddedTarget& target)
      : in_(source), target_(target), writer_(carrier, out_) {
    out_.reserve(sourceSize + sourceSize / 8 + 256);
  }

  std::string run() {
    prologue();
    head();
    afterHead();
    if (body()) afterBody();
    finish();
    return std::move(out_);
  }

 private:
  // Up to the start of the head's content: an optional doctype, then <html> and <head>.
  void prologue() {
    skipSpace();
    if (startsWithIgnoreCase(in_, pos_, "<!doctype html>")) {
      out_ += "<!DOCTYPE html>";
      pos_ += 15;
      skipSpace();
    }
    expectStartTag(GUMBO_TAG_HTML);
    skipSpace();
    expectStartTag(GUMBO_TAG_HEAD);
    headContentAt_ = out_.size();
  }

  void head() {
    while (true) {
      if (writeSpace()) continue;
      if (atComment()) {
        comment();
        continue;
      }
      if (atEndTag()) {
        readTag();
        if (tag_.tag != GUMBO_TAG_HEAD) notPlain();
        out_ += "</head>";
        return;
      }
      if (!atStartTag()) notPlain();
      readTag();
      const Kind kind = kindOf(tag_.tag);
      if (kind != Kind::HeadVoid && kind != Kind::Title && kind != Kind::RawText && kind != Kind::Script) notPlain();
      if (tag_.tag == GUMBO_TAG_IFRAME) notPlain();
      elementWithText(kind);
    }
  }

  void afterHead() {
    while (true) {
      if (writeSpace()) continue;
      if (atComment()) {
        comment();
        continue;
      }
      expectStartTag(GUMBO_TAG_BODY);
      return;
    }
  }

  // The body's content; true when it ended with </body> or </html>, false at the end of the source.
  bool body() {
    textAt_ = out_.size();
    while (pos_ < in_.size()) {
      const size_t lt = in_.find('<', pos_);
      if (lt == std::string_view::npos) {
        writeBodyText(in_.substr(pos_));
        pos_ = in_.size();
        break;
      }
      const char next = lt + 1 < in_.size() ? in_[lt + 1] : '\0';
      if (!isAlpha(next) && next != '/' && next != '!' && next != '?') {
        writeBodyText(in_.substr(pos_, lt + 1 - pos_));  // a "<" that opens no tag is text
        pos_ = lt + 1;
        continue;
      }
      writeBodyText(in_.substr(pos_, lt - pos_));
      pos_ = lt;
      if (atComment()) {
        comment();
      } else if (atEndTag()) {
        readTag();
        if (endTag()) return true;
      } else if (atStartTag()) {
        readTag();
        startTag();
      } else {
        notPlain();
      }
      textAt_ = out_.size();
    }
    return false;
  }

  // After </body> only white space, which still belongs to the body, and </html> may follow.
  void afterBody() {
    bool htmlEnded = tag_.tag == GUMBO_TAG_HTML;
    while (pos_ < in_.size()) {
      if (writeSpace()) continue;
      if (htmlEnded || !atEndTag()) notPlain();
      readTag();
      if (tag_.tag != GUMBO_TAG_HTML) notPlain();
      htmlEnded = true;
    }
  }

  void finish() {
    for (auto element = open_.rbegin(); element != open_.rend(); ++element) writeEndTag(element->name);
    out_ += "</body></html>";
    if (lastBase_) {
      // The page's last base element decides the base address: it is made the embedded space's.
      auto& attributes = lastBase_->attributes;
      auto href = std::find_if(attributes.begin(), attributes.end(), [](const Attribute& a) { return a.name == "href"; });
      if (href == attributes.end()) href = attributes.insert(attributes.end(), {"href", ""});
      href->value = embeddedBaseHref(target_);
      // Written at the end, then moved into place.
      const size_t end = out_.size();
      writeStartTagOf("base", attributes, attributes.size());
      const std::string tag = out_.substr(end);
      out_.resize(end);
      out_.replace(lastBase_->start, lastBase_->end - lastBase_->start, tag);
    } else {
      out_.insert(headContentAt_, fmt::format("<base href=\"{}\">", embeddedBaseHref(target_)));
    }
  }

  void startTag() {
    const Kind kind = kindOf(tag_.tag);
    if (inTableContext()) {
      tableStartTag(kind);
      return;
    }
    if (kind == Kind::Unsupported || kind == Kind::TableSection || kind == Kind::Row || kind == Kind::Cell ||
        (openParagraphs_ > 0 && closesParagraph(kind))) {
      notPlain();
    }
    switch (kind) {
      case Kind::Anchor:
        if (openAnchors_ > 0) notPlain();
        break;
      case Kind::Button:
        if (openButtons_ > 0) notPlain();
        break;
      case Kind::Heading:
        if (!open_.empty() && isHeading(open_.back().tag)) notPlain();
        break;
      case Kind::Form:
        if (formOpen_) notPlain();
        break;
      case Kind::ListItem:
      case Kind::DefinitionItem:
        for (auto element = open_.rbegin(); element != open_.rend(); ++element) {
          const bool item = kind == Kind::ListItem ? element->tag == GUMBO_TAG_LI
                                                   : element->tag == GUMBO_TAG_DD || element->tag == GUMBO_TAG_DT;
          if (item) notPlain();
          if (endsListItemSearch(element->tag)) break;
        }
        break;
      default: break;
    }
    elementWithText(kind);
  }

  // In a table, a section or a row only white space, comments, scripts, styles and the table's own
  // elements stay where they are written; the parser moves anything else out in front of the table.
  void tableStartTag(Kind kind) {
    const GumboTag current = open_.back().tag;
    switch (kind) {
      case Kind::Script: break;
      case Kind::RawText:
        if (tag_.tag != GUMBO_TAG_STYLE) notPlain();
        break;
      case Kind::TableSection:
        if (current != GUMBO_TAG_TABLE) notPlain();
        break;
      case Kind::Row:
        if (current == GUMBO_TAG_TABLE) {
          out_ += "<tbody>";
          open_.push_back({GUMBO_TAG_TBODY, "tbody", true});
        } else if (current == GUMBO_TAG_TR) {
          notPlain();
        }
        break;
      case Kind::Cell:
        if (current != GUMBO_TAG_TR) notPlain();
        break;
      default: notPlain();
    }
    elementWithText(kind);
  }

  bool inTableContext() const { return !open_.empty() && isTableContext(open_.back().tag); }

  // Text in the body; in a table, a section or a row only white space, which stays where it is.
  void writeBodyText(std::string_view text) {
    if (!inTableContext()) {
      writeText(text);
      return;
    }
    for (const char c : text) {
      if (!isTagSpace(c)) notPlain();
    }
    out_ += text;
  }

  // Writes the start tag and, for the elements that hold text, their text and end tag; opens the rest.
  void elementWithText(Kind kind) {
    writeStartTag();
    switch (kind) {
      case Kind::HeadVoid:
      case Kind::Void:
      case Kind::Hr: return;
      case Kind::Title: escapableRawText(false); return;
      case Kind::Textarea: escapableRawText(true); return;
      case Kind::RawText:
      case Kind::Script: rawText(kind == Kind::Script); return;
      default: break;
    }
    open_.push_back({tag_.tag, tag_.name});
    countOpen(tag_.tag, +1);
    if (kind == Kind::Pre) {
      if (pos_ < in_.size() && in_[pos_] == '\n') ++pos_;
      keepLeadingNewline(in_.substr(pos_));
    }
  }

  // True when the body ended.
  bool endTag() {
    if (open_.empty()) {
      if (tag_.tag == GUMBO_TAG_BODY || tag_.tag == GUMBO_TAG_HTML) return true;
      notPlain();
    }
    if (open_.back().implied && tag_.tag == GUMBO_TAG_TABLE) {
      writeEndTag("tbody");
      open_.pop_back();
    }
    const OpenElement& current = open_.back();
    if (current.name != tag_.name) notPlain();
    countOpen(current.tag, -1);
    if (current.tag == GUMBO_TAG_FORM) {
      // gumbo takes the form off the stack before it places the text read since the last tag, which
      // therefore follows the form.
      out_.insert(textAt_, "</form>");
    } else {
      writeEndTag(current.name);
    }
    open_.pop_back();
    return false;
  }

  void countOpen(GumboTag tag, int change) {
    switch (tag) {
      case GUMBO_TAG_P: openParagraphs_ += change; break;
      case GUMBO_TAG_A: openAnchors_ += change; break;
      case GUMBO_TAG_BUTTON: openButtons_ += change; break;
      case GUMBO_TAG_FORM: formOpen_ = change > 0; break;
      default: break;
    }
  }

  // The writer adds back the line feed the parser dropped when the text goes on with another one.
  void keepLeadingNewline(std::string_view text) {
    if (text.starts_with('&')) notPlain();  // a reference might form that line feed
    if (text.starts_with('\n')) out_ += '\n';
  }

  // title and textarea: text with references, up to the matching end tag.
  void escapableRawText(bool dropsLeadingNewline) {
    const auto [contentEnd, after] = findEndTag();
    std::string_view content = in_.substr(pos_, contentEnd - pos_);
    if (dropsLeadingNewline) {
      if (content.starts_with('\n')) content.remove_prefix(1);
      keepLeadingNewline(content);
    }
    writeText(content);
    writeEndTag(tag_.name);
    pos_ = after;
  }

  // style, iframe and script: text as it is, up to the matching end tag.
  void rawText(bool script) {
    const auto [contentEnd, after] = findEndTag();
    const std::string_view content = in_.substr(pos_, contentEnd - pos_);
    // "<!--" in a script opens the escaped states, in which "</script>" may not end it.
    if (script && content.find("<!--") != std::string_view::npos) notPlain();
    writer_.write(content, Escaping::None);
    writeEndTag(tag_.name);
    pos_ = after;
  }

  // Where the end tag of the element just opened starts and where it ends.
  std::pair<size_t, size_t> findEndTag() const {
    for (size_t at = in_.find("</", pos_); at != std::string_view::npos; at = in_.find("</", at + 2)) {
      size_t p = at + 2;
      if (!startsWithIgnoreCase(in_, p, tag_.name)) continue;
      p += tag_.name.size();
      if (p >= in_.size()) notPlain();
      if (!isTagSpace(in_[p]) && in_[p] != '/' && in_[p] != '>') continue;
      while (p < in_.size() && isTagSpace(in_[p])) ++p;
      if (p >= in_.size() || in_[p] != '>') notPlain();
      return {at, p + 1};
    }
    notPlain();
  }

  void comment() {
    const size_t start = pos_ + 4;
    const size_t end = in_.find("-->", start);
    if (end == std::string_view::npos) notPlain();
    const std::string_view data = in_.substr(start, end - start);
    // The tokenizer ends "<!-->" and "<!--->" early and reads "--!>" as an end; nested "<!--" and a
    // "-" before the end have rules of their own.
    if (data.starts_with('>') || data.starts_with("->") || data.ends_with('-') || data.find("--") != std::string_view::npos ||
        data.find("<!-") != std::string_view::npos) {
      notPlain();
    }
    out_ += "<!--";
    writer_.write(data, Escaping::None);
    out_ += "-->";
    pos_ = end + 3;
  }

  bool atComment() const { return in_.compare(pos_, 4, "<!--") == 0; }
  bool atStartTag() const { return pos_ + 1 < in_.size() && in_[pos_] == '<' && isAlpha(in_[pos_ + 1]); }
  bool atEndTag() const { return pos_ + 2 < in_.size() && in_[pos_] == '<' && in_[pos_ + 1] == '/' && isAlpha(in_[pos_ + 2]); }

  void skipSpace() {
    while (pos_ < in_.size() && isTagSpace(in_[pos_])) ++pos_;
  }

  // Writes the white space at the position, where the parser keeps it as text; false when there is none.
  bool writeSpace() {
    const size_t start = pos_;
    skipSpace();
    out_.append(in_, start, pos_ - start);
    return pos_ > start;
  }

  void expectStartTag(GumboTag expected) {
    if (!atStartTag()) notPlain();
    readTag();
    if (tag_.tag != expected) notPlain();
    writeStartTag();
  }

  // Reads the tag at the position into tag_, as the tokenizer reads it.
  void readTag() {
    size_t p = pos_ + 1;
    tag_.end = in_[p] == '/';
    if (tag_.end) ++p;
    tag_.name.clear();
    for (; p < in_.size() && !isTagSpace(in_[p]) && in_[p] != '/' && in_[p] != '>'; ++p) tag_.name += lowerAscii(in_[p]);
    tag_.tag = gumbo_tagn_enum(tag_.name.data(), static_cast<unsigned>(tag_.name.size()));
    tag_.count = 0;
    if (tag_.end) {
      while (p < in_.size() && isTagSpace(in_[p])) ++p;
      if (p >= in_.size() || in_[p] != '>') notPlain();
      pos_ = p + 1;
      return;
    }
    while (true) {
      while (p < in_.size() && isTagSpace(in_[p])) ++p;
      if (p >= in_.size()) notPlain();
      if (in_[p] == '>') break;
      if (in_[p] == '/') {  // "<br/>"; a "/" elsewhere is dropped as well
        ++p;
        continue;
      }
      if (tag_.count == tag_.attributes.size()) tag_.attributes.emplace_back();
      Attribute& attribute = tag_.attributes[tag_.count];
      attribute.name.clear();
      attribute.value.clear();
      if (in_[p] == '=') notPlain();  // the tokenizer takes it into the name
      for (; p < in_.size() && !isTagSpace(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '='; ++p) {
        const char c = in_[p];
        if (c == '"' || c == '\'' || c == '<') notPlain();
        attribute.name += lowerAscii(c);
      }
      while (p < in_.size() && isTagSpace(in_[p])) ++p;
      if (p < in_.size() && in_[p] == '=') {
        ++p;
        while (p < in_.size() && isTagSpace(in_[p])) ++p;
        if (p >= in_.size()) notPlain();
        if (in_[p] == '"' || in_[p] == '\'') {
          const size_t close = in_.find(in_[p], p + 1);
          if (close == std::string_view::npos) notPlain();
          decodeAttribute(in_.substr(p + 1, close - p - 1), attribute.value);
          p = close + 1;
        } else if (in_[p] != '>') {
          const size_t start = p;
          while (p < in_.size() && !isTagSpace(in_[p]) && in_[p] != '>') ++p;
          decodeAttribute(in_.substr(start, p - start), attribute.value);
        }
      }
      // A repeated attribute, which the parser drops, is rare enough to leave to the full parse.
      for (size_t i = 0; i < tag_.count; ++i) {
        if (tag_.attributes[i].name == attribute.name) notPlain();
      }
      ++tag_.count;
    }
    pos_ = p + 1;
  }

  void decodeAttribute(std::string_view text, std::string& value) {
    for (size_t i = 0; i < text.size();) {
      const size_t amp = text.find('&', i);
      value.append(text, i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
      if (amp == std::string_view::npos) return;
      const Reference reference = referenceAt(text, amp, true);
      if (reference.length == 0) {
        value += '&';
        i = amp + 1;
        continue;
      }
      appendUtf8(value, reference.first);
      if (reference.second) appendUtf8(value, reference.second);
      i = amp + reference.length;
    }
  }

  void writeStartTag() {
    const size_t start = out_.size();
    for (size_t i = 0; i < tag_.count; ++i) {
      Attribute& attribute = tag_.attributes[i];
      if (namesEmbeddedReference(attribute.name)) attribute.value = rewriteEmbeddedReference(attribute.value, target_);
    }
    writeStartTagOf(tag_.name, tag_.attributes, tag_.count);
    if (tag_.tag == GUMBO_TAG_BASE) {
      lastBase_ = BaseElement{start, out_.size(), {tag_.attributes.begin(), tag_.attributes.begin() + static_cast<std::ptrdiff_t>(tag_.count)}};
    }
  }

  void writeStartTagOf(std::string_view name, const std::vector<Attribute>& attributes, size_t count) {
    out_ += '<';
    writer_.write(name, Escaping::None);
    for (size_t i = 0; i < count; ++i) {
      out_ += ' ';
      writer_.write(attributes[i].name, Escaping::None);
      out_ += "=\"";
      writer_.write(attributes[i].value, Escaping::Attribute);
      out_ += '"';
    }
    out_ += '>';
  }

  void writeEndTag(std::string_view name) {
    out_ += "</";
    writer_.write(name, Escaping::None);
    out_ += '>';
  }

  // Text of the source with its references decoded, escaped as the serialiser escapes text.
  void writeText(std::string_view text) {
    size_t from = 0;
    for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
      const Reference reference = referenceAt(text, amp, false);
      if (reference.length == 0) continue;  // a plain "&", escaped with the text around it
      writer_.write(text.substr(from, amp - from), Escaping::Text);
      std::string characters;
      appendUtf8(characters, reference.first);
      if (reference.second) appendUtf8(characters, reference.second);
      writer_.write(characters, Escaping::Text);
      from = amp + reference.length;
      amp = from - 1;
    }
    writer_.write(text.substr(from), Escaping::Text);
  }

  struct BaseElement {
    size_t start;
    size_t end;
    std::vector<Attribute> attributes;
  };

  std::string_view in_;
  size_t pos_ = 0;
  const EmbeddedTarget& target_;
  std::string out_;
  HtmlTextWriter writer_;
  Tag tag_;
  std::vector<OpenElement> open_;  // the open elements inside the body
  int openParagraphs_ = 0;
  int openAnchors_ = 0;
  int openButtons_ = 0;
  bool formOpen_ = false;
  size_t headContentAt_ = 0;
  size_t textAt_ = 0;  // where the body's text since the last tag or comment starts
  std::optional<BaseElement> lastBase_;
};

}  // namespace

std::optional<std::string> rewritePlainHTML(std::string_view source, const EmbeddedTarget& target) {
  if (source.starts_with("\xEF\xBB\xBF") || hasNoscriptTag(source)) return std::nullopt;
  // The parser reads the page as carried text; a page in UTF-8 is its own carried text.
  const ByteCarrier carrier = ByteCarrier::forSource(source);
  std::string carried = carrier.carriesBytes() ? carrier.carry(source) : std::string();
  std::string_view text = carrier.carriesBytes() ? std::string_view(carried) : source;
  if (holdsReplacedCharacters(text)) return std::nullopt;
  std::string withLf;
  if (text.find('\r') != std::string_view::npos) {
    withLf = withLineFeeds(text);
    text = withLf;
  }
  try {
    return PlainRewriter(text, source.size(), carrier, target).run();
  } catch (const NotPlain&) {
    return std::nullopt;
  }
}
