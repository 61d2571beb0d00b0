/*
 * Tests `serializeHtml` on trees that `HtmlDocument::parse` builds: parameterized round trips with
 * exact expected output, a very deep nesting, a re-parse check on noscript raw text, and a
 * differential test. The differential test dumps each corpus tree in the html5lib test format. It
 * then sends every original and every serialisation to one headless Chromium run through a dump
 * page, and reads back Chromium's trees keyed by "original/" or "serialised/" plus the file stem.
 * Serialisations must give the dumped tree back, and the originals on which the parsers disagree
 * must match the known-differences list exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "embedded_proxy/html_document.h"
#include "embedded_proxy/html_serializer.h"
#include "platform/json.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace {

// Parse failure is recorded and yields an empty string, which then fails the caller's comparison.
std::string roundTrip(std::string_view html) {
  auto document = HtmlDocument::parse(html);
  EXPECT_TRUE(document);
  return document ? serializeHtml(**document) : "";
}

struct SerializeCase {
  const char* name;
  const char* input;
  const char* expected;
};

class SerializeTest : public testing::TestWithParam<SerializeCase> {};

TEST_P(SerializeTest, WritesStandardSerialisation) { EXPECT_EQ(roundTrip(GetParam().input), GetParam().expected); }

// Wraps expected body markup in the html, head and body tags the parser always creates.
#define BODY(x) "<html><head></head><body>" x "</body></html>"

// Names are lowercased, except known foreign names such as viewBox. Attributes are double-quoted
// with `&`, `<`, `>`, `"` and the no-break space escaped, while raw-text content is written
// verbatim. A CDATA section in svg comes back as escaped text. A leading newline, which the parser
// drops, is written back only if the content still starts with one: "<pre>\n\nx" survives, while
// "<pre>\nw" becomes "<pre>w".
INSTANTIATE_TEST_SUITE_P(
    Rules, SerializeTest,
    testing::Values(
        SerializeCase{"TextEscaping", "<p>a &amp; b &lt; c &gt; d \" ' &nbsp;</p>", BODY("<p>a &amp; b &lt; c &gt; d \" ' &nbsp;</p>")},
        SerializeCase{"AttributeEscaping", "<p title='a & b < c > d \" &#39; &nbsp;' Class=x>p</p>",
                      BODY("<p title=\"a &amp; b &lt; c &gt; d &quot; ' &nbsp;\" class=\"x\">p</p>")},
        SerializeCase{"EmptyAndBareAttributes", "<input disabled value=''>", BODY("<input disabled=\"\" value=\"\">")},
        SerializeCase{"RawTextElements",
                      "<script>a<b&&c</script><style>a>b{}</style><xmp>&amp;<b></xmp><iframe><i></iframe>"
                      "<noembed><i></noembed><noframes><i></noframes>",
                      "<html><head><script>a<b&&c</script><style>a>b{}</style></head><body><xmp>&amp;<b></xmp>"
                      "<iframe><i></iframe><noembed><i></noembed><noframes><i></noframes></body></html>"},
        // Nothing can follow a plaintext start tag: end tags would turn into its text.
        SerializeCase{"Plaintext", "<p>a<plaintext>a<b>&amp;</plaintext>", "<html><head></head><body><p>a</p><plaintext>a<b>&amp;</plaintext>"},
        SerializeCase{"RcdataIsEscaped", "<textarea>a<b>&amp;</textarea><title>&lt;t&gt;</title>",
                      "<html><head></head><body><textarea>a&lt;b&gt;&amp;</textarea><title>&lt;t&gt;</title></body></html>"},
        // Parsed as with scripting enabled: noscript content is raw text, in head and body alike.
        SerializeCase{"NoscriptIsRawText",
                      "<head><noscript><p>a &lt; b</p><img src=/p.gif></noscript></head><body><noscript><b>x</b> & <i></noscript>",
                      "<html><head><noscript><p>a &lt; b</p><img src=/p.gif></noscript></head>"
                      "<body><noscript><b>x</b> & <i></noscript></body></html>"},
        // Beside a noframes of the source, noscript content stays markup, and is escaped as such.
        SerializeCase{"NoscriptBesideNoframesIsMarkup",
                      "<head><noscript><p>a</p></noscript></head><noframes>f</noframes><noscript>&lt;/noscript&gt;<b>b</b></noscript>",
                      "<html><head><noscript></noscript></head><body><p>a</p><noframes>f</noframes>"
                      "<noscript>&lt;/noscript&gt;<b>b</b></noscript></body></html>"},
        SerializeCase{"VoidElements", "<br><img src=a><hr><input><wbr><p>x</p></br>",
                      BODY("<br><img src=\"a\"><hr><input><wbr><p>x</p><br>")},
        SerializeCase{"LeadingNewlineKept", "<pre>\n\nx</pre><textarea>\n\ny</textarea><listing>\n\nz</listing><pre>\nw</pre>",
                      BODY("<pre>\n\nx</pre><textarea>\n\ny</textarea><listing>\n\nz</listing><pre>w</pre>")},
        SerializeCase{"ForeignNamesAndAttributes",
                      "<svg viewbox='0 0 1 1' xmlns:xlink=u XML:LANG=en><clippath/><foreignobject><p>h</p></foreignobject>"
                      "<a xlink:href=/x></a></svg><math definitionurl=d><mi>x</mi></math>",
                      BODY("<svg viewBox=\"0 0 1 1\" xmlns:xlink=\"u\" xml:lang=\"en\"><clipPath></clipPath><foreignObject><p>h</p>"
                           "</foreignObject><a xlink:href=\"/x\"></a></svg><math definitionURL=\"d\"><mi>x</mi></math>")},
        SerializeCase{"ForeignRawTextIsEscaped", "<svg><style>a&lt;b</style><![CDATA[x<y]]></svg>",
                      BODY("<svg><style>a&lt;b</style>x&lt;y</svg>")},
        SerializeCase{"Template", "<template><tr><td>a</td></tr></template>",
                      "<html><head><template><tr><td>a</td></tr></template></head><body></body></html>"},
        SerializeCase{"Comments", "<!--a--><!DOCTYPE html><!--b--><p><!-- c --></p><!--d-->",
                      "<!--a--><!DOCTYPE html><!--b--><html><head></head><body><p><!-- c --></p><!--d--></body></html>"},
        SerializeCase{"DoctypeWithIdentifiers",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"><html><head></head><body></body></html>"},
        SerializeCase{"DoctypeVariants", "<!doctype HTML SYSTEM 'about:legacy-compat'>",
                      "<!DOCTYPE html SYSTEM \"about:legacy-compat\"><html><head></head><body></body></html>"},
        SerializeCase{"DoctypeQuotesChosen", "<!DOCTYPE html PUBLIC '-//A \"B\"//EN'>",
                      "<!DOCTYPE html PUBLIC '-//A \"B\"//EN'><html><head></head><body></body></html>"},
        SerializeCase{"DoctypeWithoutName", "<!DOCTYPE>", "<!DOCTYPE ><html><head></head><body></body></html>"},
        SerializeCase{"UnknownElementsKeepTheirName", "<X-Widget A=1>x</x-widget>", BODY("<x-widget a=\"1\">x</x-widget>")},
        // Only white space, "/" and ">" end a tag name: this is no base element, and no void one.
        SerializeCase{"UnknownNameWithOddCharacters", "<BASE\vX>a</base\vx><img\vsrc=x>b",
                      BODY("<base\vx>a</base\vx><img\vsrc=x>b</img\vsrc=x>")}),
    [](const auto& param) { return std::string(param.param.name); });

#undef BODY

// 200000 nested spans give two tags each, plus six for html, head and body opening and closing,
// hence 2 * 200000 + 6 `<` characters. The count also proves no span was lost or left unclosed.
TEST(SerializeTest, DeepNestingNeedsNoDeepStack) {
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<span>";
  const std::string out = roundTrip(html);
  EXPECT_TRUE(out.starts_with("<html><head></head><body><span><span>"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '<'), 2 * 200000 + 6);
}

// The texts of the noscript elements, in document order.
std::vector<std::string> noscriptTexts(const HtmlNode& node) {
  std::vector<std::string> texts;
  // Depth first, in document order. The check is on the parent, so only direct text children of a
  // noscript are taken.
  for (const HtmlNode* child : node.children) {
    if (node.isHtmlElement("noscript") && child->kind == HtmlNodeKind::Text) texts.emplace_back(child->data);
    const auto inner = noscriptTexts(*child);
    texts.insert(texts.end(), inner.begin(), inner.end());
  }
  return texts;
}

// Parses, serialises and parses again, comparing the texts of every noscript. The third input
// opens a noscript inside noscript raw text, which must stay text on both reads.
TEST(SerializeTest, NoscriptRawTextComesBackTheSame) {
  // Written back unescaped, the raw text must read as the same text again, however it is spelled.
  for (const char* html : {"<head><NoScript><p>a &amp; b</p><img src=/p.gif></NOSCRIPT><link href=/a.css></head>",
                           "<body><noscript><script>if (a < b) x()</script>&lt;/noscript&gt;</noscript>c",
                           "<body><noscript><noscript>n</noscript><noscript>"}) {
    auto document = HtmlDocument::parse(html);
    ASSERT_TRUE(document);
    auto again = HtmlDocument::parse(serializeHtml(**document));
    ASSERT_TRUE(again);
    const auto texts = noscriptTexts((*document)->root());
    // An empty list would make the equality check pass vacuously, so each input must yield
    // noscript text.
    EXPECT_FALSE(texts.empty()) << html;
    EXPECT_EQ(noscriptTexts((*again)->root()), texts) << html;
  }
}

// ---- Differential test against Chromium ----
//
// Every document of the corpus is parsed by gumbo and by Chromium, which parses it as a page of a
// frame, with scripting enabled (noscript content is raw text), as our documents are parsed. Both
// trees are written in the html5lib test format. Then:
// - our serialisation, parsed again by Chromium, must give gumbo's tree back: the serialiser loses
//   nothing, and nothing of its own changes the tree;
// - where gumbo's tree differs from Chromium's, the document must be listed in
//   known_parser_differences.txt (so a new difference, or one that went away, is noticed).

const std::filesystem::path kDifferentialDir = std::filesystem::path(LAUNCHER_SOURCE_DIR) / "tests/serializer_differential";

// Carried text back to source bytes (the corpus is UTF-8, so back to real characters).
std::string restoreBytes(const ByteCarrier& carrier, std::string_view text) {
  // Decodes one UTF-8 sequence at a time, its length taken from the lead byte. For example a lead
  // byte of 0xE4 gives 3, keeps `0xE4 & (0x3F >> 2)` = 4, then adds 6 bits per continuation byte.
  // Code points the carrier maps to a byte become that byte; any other sequence is copied
  // unchanged.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    // The bound stops a sequence cut short at the end of the text from reading past it.
    for (size_t k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const int byte = carrier.byteOf(c);
    if (byte >= 0) {
      out += static_cast<char>(byte);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Writes one line per node: "| " plus two spaces per depth, with attributes indented two more.
void dumpTree(const HtmlDocument& document, const HtmlNode& node, int depth, std::vector<std::string>& lines) {
  const std::string indent = "| " + std::string(2 * depth, ' ');
  const auto text = [&](std::string_view data) { return restoreBytes(document.carrier(), data); };
  bool previousWasText = false;
  for (const HtmlNode* child : node.children) {
    // Adjacent text nodes are one text to a reader of the document.
    if (child->kind == HtmlNodeKind::Text && previousWasText) {
      // Inserted before the closing quote of the previous line, so the merged texts read as one
      // quoted string.
      lines.back().insert(lines.back().size() - 1, text(child->data));
      continue;
    }
    previousWasText = child->kind == HtmlNodeKind::Text;
    switch (child->kind) {
      case HtmlNodeKind::Doctype: {
        std::string line = indent + "<!DOCTYPE " + child->name;
        // The ids are written only if one exists, with a missing one shown as empty quotes.
        if (child->publicId || child->systemId) {
          line += " \"" + std::string(child->publicId.value_or("")) + "\" \"" + std::string(child->systemId.value_or("")) + "\"";
        }
        lines.push_back(line + ">");
        break;
      }
      case HtmlNodeKind::Comment: lines.push_back(indent + "<!-- " + text(child->data) + " -->"); break;
      case HtmlNodeKind::Text: lines.push_back(indent + "\"" + text(child->data) + "\""); break;
      case HtmlNodeKind::Element: {
        // Elements of the svg and MathML namespaces are marked by prefix, html ones carry none.
        const std::string prefix = child->ns == HtmlNamespace::Svg ? "svg " : child->ns == HtmlNamespace::MathMl ? "math " : "";
        lines.push_back(indent + "<" + prefix + text(child->name) + ">");
        std::vector<std::string> attributes;
        for (const auto& attribute : child->attributes) {
          const std::string ns = attribute.ns == AttributeNamespace::XLink ? "xlink "
                                 : attribute.ns == AttributeNamespace::Xml ? "xml "
                                 : attribute.ns == AttributeNamespace::Xmlns ? "xmlns "
                                                                             : "";
          attributes.push_back(indent + "  " + ns + text(attribute.name) + "=\"" + text(attribute.value) + "\"");
        }
        // The format lists attributes alphabetically, so a difference in attribute order between
        // the parsers never counts.
        std::sort(attributes.begin(), attributes.end());
        lines.insert(lines.end(), attributes.begin(), attributes.end());
        // Template children are shown under a "content" line, one level deeper than ordinary
        // children.
        if (child->isHtmlElement("template")) {
          lines.push_back(indent + "  content");
          dumpTree(document, *child, depth + 2, lines);
        } else {
          dumpTree(document, *child, depth + 1, lines);
        }
        break;
      }
      // A document node never occurs as a child, so nothing is written for it.
      case HtmlNodeKind::Document: break;
    }
  }
}

// Every line ends with a newline, so the result can be compared with Chromium's dump string as a
// whole.
std::string gumboTree(const HtmlDocument& document) {
  std::vector<std::string> lines;
  dumpTree(document, document.root(), 0, lines);
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs Chromium once over all inputs; returns the tree dump of each, by key.
std::map<std::string, std::string> chromiumTrees(const std::map<std::string, std::string>& inputs, std::string& error) {
  // Holds the generated page and Chromium's profile directory for the length of the run.
  TempDir dir;
  Json list = Json::array();
  // Base64 lets any source bytes, invalid UTF-8 included, pass through the JSON list unchanged.
  for (const auto& [key, html] : inputs) list.push_back({{"key", key}, {"b64", base64Encode(html)}});
  std::string page = readFile(kDifferentialDir / "chromium_dump.html");
  const std::string marker = "/*INPUTS*/[]";
  // The dump page carries an empty input list behind the marker, and that list is replaced with
  // the real one.
  page.replace(page.find(marker), marker.size(), list.dump());
  const auto pagePath = dir.write("dump.html", page);
  // `--dump-dom` prints the page's DOM after it has run, and stderr is discarded so only the dump
  // is read.
  const std::string command = "/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                              "--disable-component-update --disable-sync --no-first-run --user-data-dir=" +
                              (dir.path() / "profile").string() + " --dump-dom file://" + pagePath.string() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    error = "cannot start chromium";
    return {};
  }
  std::string output;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  // The page writes its JSON results as the text of this pre element.
  const std::string open = "<pre id=\"result\">";
  const size_t start = output.find(open);
  // Searching from the opening tag skips any earlier "</pre>". If the tag is missing, searching
  // from npos also yields npos.
  const size_t end = output.find("</pre>", start);
  if (start == std::string::npos || end == std::string::npos) {
    error = "no result in chromium's output: " + output.substr(0, 500);
    return {};
  }
  // The dump writes the text of the element escaped; the JSON in it is ASCII only.
  std::string text;
  const std::string escaped = output.substr(start + open.size(), end - start - open.size());
  // Only these three references are undone; the JSON is ASCII, so no other reference can occur in
  // it.
  for (size_t i = 0; i < escaped.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, character] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}}) {
      if (escaped.compare(i, std::strlen(entity), entity) == 0) {
        text += character;
        // One less than the reference length, since the loop's own increment moves past its last
        // character.
        i += std::strlen(entity) - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) text += escaped[i];
  }
  // Parsed without throwing, so unreadable output lands in the check below as a value that is not
  // an object.
  const Json results = Json::parse(text, nullptr, false);
  std::map<std::string, std::string> trees;
  if (!results.is_object()) {
    error = "unreadable result";
    return {};
  }
  for (const auto& [key, tree] : results.items()) trees[key] = tree.get<std::string>();
  return trees;
}

TEST(SerializerDifferentialTest, MatchesChromium) {
  // Without Chromium installed the test is skipped rather than failed.
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> gumboTrees;
  for (const auto& entry : std::filesystem::directory_iterator(kDifferentialDir / "corpus")) {
    const std::string name = entry.path().stem().string();
    const std::string html = readFile(entry.path());
    auto document = HtmlDocument::parse(html);
    ASSERT_TRUE(document) << name;
    gumboTrees[name] = gumboTree(**document);
    // Both versions of each document go into the same map, so a single browser run covers them
    // all.
    inputs["original/" + name] = html;
    inputs["serialised/" + name] = serializeHtml(**document);
  }
  std::string error;
  const auto chromium = chromiumTrees(inputs, error);
  // Fewer trees than inputs means the run or the reading failed, and the error gives the reason.
  ASSERT_EQ(chromium.size(), inputs.size()) << error;

  std::set<std::string> known;
  std::ifstream list(kDifferentialDir / "known_parser_differences.txt");
  for (std::string line; std::getline(list, line);) {
    // Skips empty and '#' lines. Only the text before the first ':' is the document name, and the
    // rest of the line is free.
    if (!line.empty() && line[0] != '#') known.insert(line.substr(0, line.find(':')));
  }

  std::set<std::string> differing;
  for (const auto& [name, tree] : gumboTrees) {
    // Checked for every document, whether or not the parsers agree on the original.
    EXPECT_EQ(chromium.at("serialised/" + name), tree) << name << ": our serialisation does not give gumbo's tree back";
    if (chromium.at("original/" + name) != tree) {
      // Each difference is printed with both trees, so a changed expectation can be inspected from
      // the test output.
      differing.insert(name);
      std::cout << "== gumbo differs from chromium: " << name << "\n-- gumbo\n" << tree << "-- chromium\n"
                << chromium.at("original/" + name);
    }
  }
  // Equality catches both a new difference and a listed one that no longer occurs.
  EXPECT_EQ(differing, known) << "update known_parser_differences.txt";
}

}  // namespace
