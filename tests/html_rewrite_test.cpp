/*
 * Exercises the embedded-proxy rewriting. `rewriteEmbeddedReference` maps one address string into
 * the `/embedded/` space when it points at the configured website, and leaves it as written
 * otherwise. `rewriteEmbeddedHTML` parses a whole page, puts a base element built by
 * `embeddedBaseHref` first in the head (or overwrites the page's own), and rewrites address
 * attributes of elements. Every target comes from the `target` helper, and the document tests
 * compare the complete serialisation, so a change in tree building, attribute order or escaping
 * fails them. The last tests check that bytes of a legacy charset, and character references, come
 * back unchanged when the charset cannot be told.
 */
#include <gtest/gtest.h>

#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/url_reference.h"
#include "platform/text.h"

namespace {

// Records a failure for an unparseable address but still returns a default `EmbeddedTarget`, so
// the calling test runs on and reports its own mismatches too.
EmbeddedTarget target(const std::string& address) {
  auto parsed = parseEmbeddedTarget(address);
  EXPECT_TRUE(parsed) << address;
  return parsed.value_or(EmbeddedTarget{});
}

// One address as written in a page and the exact string the rewrite must return for it.
struct ReferenceCase {
  const char* reference;
  const char* expected;
};

class RewriteReferenceTest : public testing::TestWithParam<ReferenceCase> {};

TEST_P(RewriteReferenceTest, MapsIntoEmbeddedSpaceOrKeepsUnchanged) {
  const auto& c = GetParam();
  // All cases share one target with port 8080 and path `/site/`, yet the expected values never
  // hold `/site/`: "/news/a.html" becomes "/embedded/news/a.html", because relative resolution is
  // left to the inserted base element.
  EXPECT_EQ(rewriteEmbeddedReference(c.reference, target("http://www.example.com:8080/site/?a=1")), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    References, RewriteReferenceTest,
    testing::Values(
        // Nothing to map.
        ReferenceCase{"", ""}, ReferenceCase{"   ", "   "}, ReferenceCase{"#top", "#top"}, ReferenceCase{"  #top ", "  #top "},
        // Root-relative references, trimmed, with query and fragment kept as written.
        ReferenceCase{"/news/a.html?p=2#top", "/embedded/news/a.html?p=2#top"}, ReferenceCase{"/", "/embedded/"},
        ReferenceCase{" \t/a \n", "/embedded/a"}, ReferenceCase{"/a b/中文?q=中#片", "/embedded/a b/中文?q=中#片"},
        ReferenceCase{"//x", "//x"}, ReferenceCase{"/\\evil.example/", "/embedded/\\evil.example/"},
        ReferenceCase{"/search?q=100%", "/embedded/search?q=100%"},
        // Relative paths and bare queries resolve against the base.
        ReferenceCase{"img/a.png", "img/a.png"}, ReferenceCase{"../b", "../b"}, ReferenceCase{"?p=2", "?p=2"},
        ReferenceCase{" img/a.png", " img/a.png"},
        // Absolute references to the website itself.
        ReferenceCase{"http://www.example.com:8080/login?next=%2F#f", "/embedded/login?next=%2F#f"},
        ReferenceCase{"HTTP://WWW.Example.COM:8080/x", "/embedded/x"},
        ReferenceCase{"http://user:pw@www.example.com:8080/x", "/embedded/x"},
        ReferenceCase{"http://www.example.com:8080", "http://www.example.com:8080"},
        ReferenceCase{"http://www.example.com:8080?x=1", "http://www.example.com:8080?x=1"},
        // Other sites, schemes and ports, scheme-relative references.
        ReferenceCase{"https://www.example.com:8080/x", "https://www.example.com:8080/x"},
        ReferenceCase{"http://www.example.com/x", "http://www.example.com/x"},
        ReferenceCase{"http://www.example.com:08080/x", "http://www.example.com:08080/x"},
        ReferenceCase{"http://other.example.com:8080/x", "http://other.example.com:8080/x"},
        ReferenceCase{"//www.example.com:8080/x", "//www.example.com:8080/x"},
        ReferenceCase{"mailto:a@example.com", "mailto:a@example.com"}, ReferenceCase{"data:text/plain,hi", "data:text/plain,hi"},
        ReferenceCase{"javascript:void(0)", "javascript:void(0)"},
        // Not parseable as a reference: unchanged, untrimmed.
        ReferenceCase{" /a%zz ", " /a%zz "}, ReferenceCase{"/a\x01z", "/a\x01z"}, ReferenceCase{":/x", ":/x"},
        ReferenceCase{"1a:/x", "1a:/x"}, ReferenceCase{"http://www.example.com:80x/y", "http://www.example.com:80x/y"},
        ReferenceCase{"/x#%zz", "/x#%zz"}));

// Hosts compare case-insensitively, but ports compare as configured. With no port configured, an
// explicit ":443" does not match even for https, and a different scheme never matches. A bracketed
// IPv6 host with a port matches as well.
TEST(RewriteReferenceTest, ComparesHostWithThePortAsConfigured) {
  const auto noPort = target("https://game.example");
  EXPECT_EQ(rewriteEmbeddedReference("https://GAME.example/a", noPort), "/embedded/a");
  EXPECT_EQ(rewriteEmbeddedReference("https://game.example:443/a", noPort), "https://game.example:443/a");
  EXPECT_EQ(rewriteEmbeddedReference("http://game.example/a", noPort), "http://game.example/a");
  EXPECT_EQ(rewriteEmbeddedReference("http://[::1]:9/a", target("http://[::1]:9/")), "/embedded/a");
}

// The base address names the configured address as a folder, so relative references resolve as on
// the website; whatever the address holds, it is safe in an attribute.
TEST(RewriteHtmlTest, BaseAddressFollowsTheConfiguredPath) {
  // The base turns the configured path into a folder: a trailing slash is added and the query
  // dropped. Characters that could end or break a quoted attribute are percent-encoded, while
  // existing percent escapes are kept rather than encoded twice.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://game.example", "/embedded/"},
      {"http://game.example/", "/embedded/"},
      {"http://game.example/admin", "/embedded/admin/"},
      {"http://game.example/admin/?tab=1", "/embedded/admin/"},
      {"http://game.example/a b/\"x\"&'y'<z>/", "/embedded/a%20b/%22x%22%26%27y%27%3Cz%3E/"},
      {"http://game.example/%E4%B8%AD/", "/embedded/%E4%B8%AD/"},
  };
  // Each address is checked twice, through `embeddedBaseHref` directly and as the element a full
  // rewrite inserts.
  for (const auto& [address, base] : cases) {
    EXPECT_EQ(embeddedBaseHref(target(address)), base) << address;
    // The second page has its content inside svg, so insertion is also checked for a tree holding
    // foreign content.
    for (const char* page : {"<p>plain</p>", "<svg><p>through the tree</svg>"}) {
      auto result = rewriteEmbeddedHTML(page, target(address));
      ASSERT_TRUE(result);
      // Only the presence of the exact base element is asserted, not where it sits; the document
      // suites check placement.
      EXPECT_NE(result->find("<base href=\"" + base + "\">"), std::string::npos) << address << " " << *result;
    }
  }
}

// The default address has path "/", so every expected base is "/embedded/". On failure the error
// message is recorded and an empty string returned, which then fails the comparison.
std::string rewritten(const std::string& html, const std::string& address = "http://127.0.0.1:47810/") {
  auto result = rewriteEmbeddedHTML(html, target(address));
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return result.value_or("");
}

// The name becomes the suffix of the generated test name, so it must be a valid identifier and
// unique within its suite.
struct DocumentCase {
  const char* name;
  const char* input;
  const char* expected;
};

class RewriteHtmlTest : public testing::TestWithParam<DocumentCase> {};

TEST_P(RewriteHtmlTest, RewritesDocument) {
  EXPECT_EQ(rewritten(GetParam().input), GetParam().expected);
}

// The expected outputs show the rules. Missing html, head and body are created, and the base goes
// first in head. An existing base keeps its other attributes, and one without href gains it at the
// end. Of two bases only the last is overwritten, and the first's href is rewritten as an ordinary
// address. A base inside svg is not a base element. Repeated attribute names are dropped
// case-insensitively, keeping the first. Script, style, srcset, data- and formaction values stay
// as written.
INSTANTIATE_TEST_SUITE_P(
    Documents, RewriteHtmlTest,
    testing::Values(
        DocumentCase{"EmptyBody", "", R"(<html><head><base href="/embedded/"></head><body></body></html>)"},
        DocumentCase{"MissingHead", R"(<html><body><a href="/x">x</a></body></html>)",
                     R"(<html><head><base href="/embedded/"></head><body><a href="/embedded/x">x</a></body></html>)"},
        DocumentCase{"BaseGoesFirstInHead", R"(<!DOCTYPE html><head><meta charset="utf-8"><title>t</title></head>)",
                     R"(<!DOCTYPE html><html><head><base href="/embedded/"><meta charset="utf-8"><title>t</title></head><body></body></html>)"},
        DocumentCase{"Fragment", "<li><a href='/a'>a</a></li>",
                     R"(<html><head><base href="/embedded/"></head><body><li><a href="/embedded/a">a</a></li></body></html>)"},
        DocumentCase{"OwnBaseOverwritten", R"(<head><base href="/static/" target="_top"></head>)",
                     R"(<html><head><base href="/embedded/" target="_top"></head><body></body></html>)"},
        DocumentCase{"BaseWithoutHrefGainsOne", R"(<head><base target="_blank"></head>)",
                     R"(<html><head><base target="_blank" href="/embedded/"></head><body></body></html>)"},
        DocumentCase{"OnlyLastOfTwoBases", R"(<head><base href="/a/"><base HREF="http://127.0.0.1:47810/b/"></head>)",
                     R"(<html><head><base href="/embedded/a/"><base href="/embedded/"></head><body></body></html>)"},
        DocumentCase{"SvgBaseIsNoBaseElement", R"(<svg><base href="/x"/></svg>)",
                     R"(<html><head><base href="/embedded/"></head><body><svg><base href="/embedded/x"></base></svg></body></html>)"},
        DocumentCase{"AddressAttributes",
                     R"(<img src="/img/a.png"><form action="/login"></form><video poster="/p.jpg"></video>)"
                     R"(<a href="http://127.0.0.1:47810/news?id=3#c">n</a><a href="http://other.example/x">o</a>)"
                     R"(<a href="#top">t</a><a href="mailto:gm@example.com">m</a><a href="list.html">l</a>)",
                     R"(<html><head><base href="/embedded/"></head><body><img src="/embedded/img/a.png">)"
                     R"(<form action="/embedded/login"></form><video poster="/embedded/p.jpg"></video>)"
                     R"(<a href="/embedded/news?id=3#c">n</a><a href="http://other.example/x">o</a>)"
                     R"(<a href="#top">t</a><a href="mailto:gm@example.com">m</a><a href="list.html">l</a></body></html>)"},
        // The repeated attribute is dropped; the one after it keeps its own name.
        DocumentCase{"RepeatedAttributeWithoutValue", R"(<a ee EE href="/x" class=c class=d>x</a><p b b b/c B d=1>)",
                     R"(<html><head><base href="/embedded/"></head><body><a ee="" href="/embedded/x" class="c">x</a>)"
                     R"(<p b="" c="" d="1"></p></body></html>)"},
        DocumentCase{"UppercaseNames", R"(<A HREF="/x" CLASS="c">x</A><IMG SRC="/i.png">)",
                     R"(<html><head><base href="/embedded/"></head><body><a href="/embedded/x" class="c">x</a><img src="/embedded/i.png"></body></html>)"},
        DocumentCase{"SvgXlinkHref",
                     R"(<svg xmlns:xlink="http://www.w3.org/1999/xlink"><a xlink:href="/x"><image xlink:href="/i.png"/></a><use href="/s.svg#i"/></svg>)",
                     R"(<html><head><base href="/embedded/"></head><body><svg xmlns:xlink="http://www.w3.org/1999/xlink">)"
                     R"(<a xlink:href="/embedded/x"><image xlink:href="/embedded/i.png"></image></a><use href="/embedded/s.svg#i"></use></svg></body></html>)"},
        DocumentCase{"OtherAttributesAndScriptsUntouched",
                     R"x(<img srcset="/a.png 2x" data-src="/d.png" style="background:url(/b.png)"><button formaction="/f">b</button>)x"
                     R"x(<script>location.href = "/x";</script><style>a{background:url(/c.png)}</style><p>/plain/text</p>)x",
                     R"x(<html><head><base href="/embedded/"></head><body><img srcset="/a.png 2x" data-src="/d.png" style="background:url(/b.png)">)x"
                     R"x(<button formaction="/f">b</button><script>location.href = "/x";</script><style>a{background:url(/c.png)}</style>)x"
                     R"x(<p>/plain/text</p></body></html>)x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wraps expected body markup for the default address. The Noscript suite below expects noscript
// content kept as raw text unless the source holds a noframes, including one formed by references
// or markup, in which case noscript content is parsed as markup again.
#define REWRITTEN_BODY(x) "<html><head><base href=\"/embedded/\"></head><body>" x "</body></html>"

// Documents are parsed as a browser with scripting enabled parses them: noscript content is raw
// text that nothing loads, and what it holds is not rewritten.
INSTANTIATE_TEST_SUITE_P(
    Noscript, RewriteHtmlTest,
    testing::Values(
        DocumentCase{"InHeadStaysInHead",
                     "<head><noscript><p>Please enable JavaScript</p><img src=/pixel.gif></noscript><link rel=stylesheet href=/a.css></head><body>b",
                     R"(<html><head><base href="/embedded/"><noscript><p>Please enable JavaScript</p><img src=/pixel.gif></noscript>)"
                     R"(<link rel="stylesheet" href="/embedded/a.css"></head><body>b</body></html>)"},
        DocumentCase{"InBodyKeepsRawText", R"(<body><NoScript><a href="/x">a < b & c &amp;</a></NOSCRIPT><a href="/y">y</a>)",
                     REWRITTEN_BODY(R"(<noscript><a href="/x">a < b & c &amp;</a></noscript><a href="/embedded/y">y</a>)")},
        DocumentCase{"InTableSvgAndSelect",
                     "<table><tr><td>c</td></tr><noscript><td>t</td></noscript></table><svg><NoScript><circle/></noscript></svg>"
                     "<select><option>o<noscript><option>q</noscript></select>",
                     REWRITTEN_BODY("<noscript><td>t</td></noscript><table><tbody><tr><td>c</td></tr></tbody></table>"
                                    "<svg><noscript><circle></circle></noscript></svg><select><option>o</option><option>q</option></select>")},
        // Every spelling of the word outside a tag comes back as it was written.
        DocumentCase{"WordKeptInTextsAndAttributes",
                     R"(<head><title>NoScript &lt;noScript&gt;</title><!--<NoScript>x</noscript>--><script>w("<noSCRIPT></NOSCRIPT>")</script></head>)"
                     R"(<p title="<Noscript>" data-NOSCRIPT=1>p</p><textarea></noscript></textarea><noscript><noScript></noscript>)",
                     R"(<html><head><base href="/embedded/"><title>NoScript &lt;noScript&gt;</title><!--<NoScript>x</noscript>-->)"
                     R"(<script>w("<noSCRIPT></NOSCRIPT>")</script></head><body><p title="&lt;Noscript&gt;" data-noscript="1">p</p>)"
                     R"(<textarea>&lt;/noscript&gt;</textarea><noscript><noScript></noscript></body></html>)"},
        // A "noframes" that markup or references formed stays one.
        DocumentCase{"FormedNoframesKept", "<head><noscript><p>x</p></noscript></head><p>&#110;oframes</p><select>nofr<noscript>ames</select>",
                     R"(<html><head><base href="/embedded/"><noscript><p>x</p></noscript></head>)"
                     R"(<body><p>noframes</p><select>noframes</select></body></html>)"},
        // Where a source's own "noframes" could not be told from a noscript, noscript content is
        // read as markup, as before.
        DocumentCase{"BesideNoframesReadAsMarkup", "<head><noscript><p>a</p></noscript></head><noframes>f</noframes>",
                     R"(<html><head><base href="/embedded/"><noscript></noscript></head><body><p>a</p><noframes>f</noframes></body></html>)"},
        DocumentCase{"BesideFormedNoframesReadAsMarkup", R"(<head><noscript><p>a</p></noscript></head><p title="&#110;oframes <noscript>">)",
                     R"(<html><head><base href="/embedded/"><noscript></noscript></head><body><p>a</p>)"
                     R"(<p title="noframes &lt;noscript&gt;"></p></body></html>)"},
        DocumentCase{"BesideCdataWithFormedNoframesReadAsMarkup",
                     "<head><noscript><p>a</p></noscript></head><svg><![CDATA[<noscript>]]>&#110;oframes</svg>",
                     R"(<html><head><base href="/embedded/"><noscript></noscript></head><body><p>a</p>)"
                     R"(<svg>&lt;noscript&gt;noframes</svg></body></html>)"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef REWRITTEN_BODY

// Encodes UTF-8 text as GBK; the test's texts are all GBK characters.
std::string gbk(const std::string& text) {
  // Records a failure if the text holds a character GBK cannot encode, and returns an empty string
  // then.
  auto encoded = encodeGbk(text);
  EXPECT_TRUE(encoded);
  return encoded.value_or("");
}

// The page declares gbk and mixes GBK bytes with a pair that is also valid UTF-8. If the document
// were read as UTF-8, that pair would come out as `&nbsp;`, as the UTF-8 test below shows, instead
// of its bytes.
TEST(RewriteHtmlTest, LegacyCharsetDocumentKeepsItsBytes) {
  // 0xC2 0xA0 is one GBK character; read as UTF-8 it would be a no-break space.
  const std::string pair = "\xC2\xA0";
  // Guards the premise: the pair must be a GBK character, or the test would prove nothing about
  // keeping legacy bytes.
  ASSERT_TRUE(decodeGbk(pair));
  // Kept apart from the rest so the expected output can put the base element right after the
  // opening head tag.
  const std::string head = R"(<!DOCTYPE html><html><head>)";
  const std::string rest =
      gbk(R"(<meta charset="gbk"><title>苍翎云阙</title></head><body><p class="说明" title="新闻)") + pair +
      gbk(R"(">中文 &amp; &lt;b&gt; )") + pair +
      gbk(R"(</p><!--注释--><script>var s = "中文<b>";</script><a href="/新闻/列表.html?类=1">新闻</a>)"
          R"(<a href="列表.html">列表</a></body></html>)");
  // Only two things change: the base is inserted, and the root-relative href with a GBK path gains
  // "/embedded". The relative href, comment, script and attribute bytes come back byte for byte.
  const std::string expected = head + R"(<base href="/embedded/">)" +
                               gbk(R"(<meta charset="gbk"><title>苍翎云阙</title></head><body><p class="说明" title="新闻)") +
                               pair + gbk(R"(">中文 &amp; &lt;b&gt; )") + pair +
                               gbk(R"(</p><!--注释--><script>var s = "中文<b>";</script><a href="/embedded/新闻/列表.html?类=1">新闻</a>)"
                                   R"(<a href="列表.html">列表</a></body></html>)");
  EXPECT_EQ(rewritten(head + rest), expected);
}

// The raw bytes "\xD6\xD0" are not valid UTF-8, so the charset stays unknown. Named references
// come back numeric except `&nbsp;` (`&copy;` becomes `&#xA9;`), and decimal ones become hex
// (57471 is 0xE000 + 127, so `&#xE07F;`).
TEST(RewriteHtmlTest, CharacterReferencesStayIndependentOfTheCharset) {
  // The references come back as references (a raw character would need the unknown charset), also
  // one that names a character of the private-use block that carries raw bytes.
  const std::string body = "\xD6\xD0 &#x4E2D; &copy; &nbsp; &#xE000; &#57471;";
  // The same reference inside an attribute is kept as well, beside raw bytes in that attribute.
  EXPECT_EQ(rewritten("<p title=\"&#x4E2D;\xD6\xD0\">" + body + "</p>"),
            "<html><head><base href=\"/embedded/\"></head><body><p title=\"&#x4E2D;\xD6\xD0\">"
            "\xD6\xD0 &#x4E2D; &#xA9; &nbsp; &#xE000; &#xE07F;</p></body></html>");
}

// With valid UTF-8 and a non-ASCII byte, references in text and attributes become UTF-8
// characters, `&#xE000;` included. A no-break space, referenced or raw, is always written
// `&nbsp;`. Without any non-ASCII byte, `&eacute;` stays a reference, written as `&#xE9;`.
TEST(RewriteHtmlTest, Utf8DocumentGetsReferencedCharactersAsUtf8) {
  // Non-ASCII and valid UTF-8 throughout: the document is UTF-8, so references may become characters.
  EXPECT_EQ(rewritten("<p title=\"&#x4E2D;中\u00A0\">中 &#x4E2D; &copy; &nbsp; \u00A0 &#xE000;</p>"),
            "<html><head><base href=\"/embedded/\"></head><body><p title=\"中中&nbsp;\">"
            "中 中 © &nbsp; &nbsp; \uE000</p></body></html>");
  // Without a non-ASCII byte nothing tells the charset, so references stay references.
  EXPECT_EQ(rewritten("<p>&eacute;</p>"), "<html><head><base href=\"/embedded/\"></head><body><p>&#xE9;</p></body></html>");
}

}  // namespace
