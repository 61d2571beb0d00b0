/*
 * Checks that the one-pass rewriter `rewritePlainHTML` either declines a page or returns the same
 * bytes as `rewriteEmbeddedHTMLThroughTree`, with both run against one shared target.
 * `PlainPageTest` runs both rewriters on each page and compares the results. `NotPlainPageTest`
 * only checks that the one-pass rewriter declines. Each case is a named page, and `caseName` turns
 * that name into the suffix of the generated test name.
 */
#include <gtest/gtest.h>

#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/plain_html_rewrite.h"

// The one-pass rewriting must take the pages most websites serve and give exactly what the rewriting
// through the document tree gives, and must leave every page whose tree does not follow the order of
// its tags to the tree.

namespace {

// The target is parsed on the first call and kept in a function-local static, so every case and
// both rewriters use one object. The result of `parseEmbeddedTarget` is dereferenced directly, so
// the URL has to parse.
const EmbeddedTarget& target() {
  static const EmbeddedTarget parsed = *parseEmbeddedTarget("http://127.0.0.1:47810/");
  return parsed;
}

// Writes the doctype, html, head and body tags explicitly, so the parser has none of these
// elements to imply. Any case built with it therefore tests only the head and body snippets it is
// given.
std::string page(const std::string& head, const std::string& body) {
  return "<!DOCTYPE html><html><head>" + head + "</head><body>" + body + "</body></html>";
}

// `name` becomes the suffix of the gtest test name, so it has to stay a unique identifier made of
// letters, digits and underscores.
struct PageCase {
  const char* name;
  std::string html;
};

// Produces names such as
// `Pages/PlainPageTest.IsRewrittenInOnePassExactlyAsThroughTheTree/NewsPage`.
std::string caseName(const testing::TestParamInfo<PageCase>& info) { return info.param.name; }

class PlainPageTest : public testing::TestWithParam<PageCase> {};

// The first assertion stops the test when the one-pass rewriter declines, and its message prints
// the page. The tree rewriter then has to succeed too, because the two outputs are compared as
// whole strings, byte for byte.
TEST_P(PlainPageTest, IsRewrittenInOnePassExactlyAsThroughTheTree) {
  const std::string& html = GetParam().html;
  const auto plain = rewritePlainHTML(html, target());
  ASSERT_TRUE(plain) << "left to the tree:\n" << html;
  const auto tree = rewriteEmbeddedHTMLThroughTree(html, target());
  ASSERT_TRUE(tree);
  EXPECT_EQ(*plain, *tree);
}

// Every case here has to be accepted by the one-pass rewriter. Most cases wrap a snippet with
// `page()`. Cases that test the html, head and body tags themselves, or text around them, are
// written out in full.
INSTANTIATE_TEST_SUITE_P(
    Pages, PlainPageTest,
    testing::Values(
        PageCase{"NewsPage",
                 "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>苍翎 &amp; 官方网站</title>\n"
                 "<link rel=\"stylesheet\" href=\"/static/site.css\">\n<style>body > p { color: #fff }</style>\n"
                 "<script src=\"/static/site.js\"></script>\n<!-- analytics -->\n</head>\n<body class=\"home\">\n"
                 "<div class=\"nav\"><a href=\"/\">首页</a><a href='http://127.0.0.1:47810/shop?x=1&amp;y=2'>商城</a> "
                 "<a href=//cdn.example.com/x>cdn</a></div>\n<h1>新闻&nbsp;公告</h1>\n"
                 "<ul><li><a href=\"/news/1.html#top\">第1期 &lt;更新&gt;</a></li><li>二</li></ul>\n"
                 "<p>玩家 &copy 2026 &#x4E2D;&#20013; &notit; <b>加粗<i>斜体</i></b><img src=\"/img/1.png\" alt=\"图\"><br/></p>\n"
                 "<my-widget data-x=\"1\"></my-widget><video poster=\"/p.png\" src=\"/v.mp4\"></video>\n</body>\n</html>\n"},
        // Nothing but ASCII: characters from references are written back as references.
        PageCase{"AsciiWithWindowsLineEnds",
                 "<html>\r\n<head><title>A\rB</title></head>\r\n<body>\r\n<p title=\"&eacute;\r\n\">&copy; &#xE000; &#128512; "
                 "&NotEqualTilde; &nbsp;</p>\r\n</body></html>\r\n"},
        // A page in a legacy charset keeps its bytes; C2 A0 is a GBK character, not a no-break space.
        PageCase{"Gbk", page("<meta charset=gbk><title>\xD6\xD0\xCE\xC4</title>",
                             "<p title=\"\xD6\xD0\xC2\xA0\">\xD6\xD0 &#x4E2D; &copy; &nbsp; \xC2\xA0 &#xE000;</p>"
                             "<a href=\"/\xD0\xC2\xCE\xC5\">x</a><!--\xD6\xD0--><script>s = '\xD6\xD0';</script><x-\xD6\xD0 \xCE\xC4=1></x-\xD6\xD0>")},
        PageCase{"Utf8NoBreakSpaces", page("", "<p title=\"a\u00A0b&nbsp;\">中\u00A0文 &nbsp;</p><script>x = '\u00A0';</script>")},
        PageCase{"Bases",
                 page("<base href=\"/old/\" target=\"_top\"><BASE TARGET=_self>", "<p>x</p><base href=\"http://127.0.0.1:47810/b/\">")},
        PageCase{"BaseWithoutHref", page("<meta charset=utf-8><base target=_blank>", "")},
        PageCase{"StructureClosedInOrder",
                 page("", "<header><nav><ul><li><a href=/a>a</a><ul><li>b</li></ul></li><li><span>c</span></li></ul></nav></header>"
                          "<main><section><h2>t</h2><article><dl><dt>k</dt><dd>v</dd></dl></article></section><hr>"
                          "<form action=/post><label>u <input name=u value=\"&quot;x&quot;\"></label><button>go</button></form>"
                          "<p><a href=/p><button>in</button></a><em><strong>s</strong></em></p><div><p>in div</p></div></main>"
                          "<footer><address>a</address><center>c</center><details><summary>s</summary>d</details></footer>")},
        // A row written directly in a table gets the tbody the parser adds.
        PageCase{"Tables",
                 page("", "<table class=layout>\n <tr>\n  <td><a href=/a>a</a></td><th>h</th>\n </tr>\n <!-- c --><script>t()</script>"
                          "<tr><td><table><thead><tr><th>n</th></tr></thead><tbody><tr><td><p>x</p><ul><li>y</li></ul></td></tr>"
                          "</tbody><tfoot></tfoot></table></td></tr></table><b><table><tr><td>z</td></tr></tbody></table></b>")},
        // The line feed after <pre> and <textarea> is dropped by the parser and written back when another follows.
        PageCase{"LeadingLineFeeds", page("", "<pre>\none</pre><pre>\n\ntwo</pre><pre>three</pre><textarea>\nx</textarea>"
                                              "<textarea>\n\ny &lt; &amp;</textarea><pre>\n<b>b</b></pre>")},
        PageCase{"TextElements",
                 page("<title>a &lt;b&gt; </title ><style>p > a { }</style>",
                      "<script>if (a < b && c > d) s = \"</scripts>\";</SCRIPT ><iframe src=/f><p>&amp;</p></iframe>"
                      "<title>&copy;</title>")},
        PageCase{"Attributes",
                 page("", "<p CLASS=a id='q' hidden data-x = 1 data-y= \"2\" /><a href=\"/s?a=1&copy=2&amp;b=3&lang\">s</a>"
                          "<img src=/i.png/><a href=\"x\"title=t>t</a>"
                          "<span a=\"&#38;&#x3C;&gt;\" b='\"' c=`d`>v</span></p><div/>open<input disabled/></div>")},
        // gumbo places the text before </form> after the form.
        PageCase{"TextBeforeTheEndOfAForm", page("", "<div><form>\n<input name=a>\nA &amp; B<!--c--> C </form>D</div><form>E</form>")},
        PageCase{"LiteralLessThanAndAmpersands", page("", "<p>a < b <3 &; & &# &x &zz; a&b 1 &lt 2 &ampx</p><p>x <</p>")},
        PageCase{"Comments", "<html><head><!-- h --></head><!--between--><body><!----><p><!-- a <b> c --></p></body></html>"},
        PageCase{"ConditionalComment", page("<!--[if lt IE 9]><script src=/ie.js></script><![endif]-->", "")},
        // Elements left open at the end, and white space after the body: all of it belongs to the body.
        PageCase{"UnclosedAtTheEnd", "<!doctype HTML><html><head></head><body><div><p>text<b>bold"},
        PageCase{"SpaceAfterTheBody", "<html><head></head><body><p>x</p></body>\n \n</html>\n\t"},
        PageCase{"EndsWithHtml", "<html><head></head><body>x</html>  "}),
    caseName);

// Runs no tree rewrite: the only claim is that the one-pass rewriter returns nothing.
class NotPlainPageTest : public testing::TestWithParam<PageCase> {};

TEST_P(NotPlainPageTest, IsLeftToTheTree) {
  // On failure the page is printed, so the case that was wrongly accepted can be seen.
  EXPECT_FALSE(rewritePlainHTML(GetParam().html, target())) << GetParam().html;
}

// Most cases are an otherwise plain page from `page()` with one offending snippet, so that snippet
// alone must make the rewriter decline. `ByteOrderMark` only prepends three bytes to an empty
// page. `NulByte` builds its body as `std::string("a\0b", 3)` because a bare literal would end at
// the NUL.
INSTANTIATE_TEST_SUITE_P(
    Pages, NotPlainPageTest,
    testing::Values(
        // The parser would add or move elements.
        PageCase{"ImpliedHead", "<html><body>x</body></html>"}, PageCase{"Fragment", "<p>x</p>"},
        PageCase{"TextInHead", "<html><head>x</head><body></body></html>"},
        PageCase{"Misnested", page("", "<b><i>x</b></i>")},
        PageCase{"ParagraphClosedByBlock", page("", "<p>a<div>b</div></p>")},
        PageCase{"ParagraphClosedByParagraph", page("", "<p>a<p>b")},
        PageCase{"ListItemClosedByListItem", page("", "<ul><li>a<li>b</ul>")},
        PageCase{"ListItemClosedThroughAnInlineElement", page("", "<ul><li><span>a<li>b</li></span></li></ul>")},
        PageCase{"DefinitionClosedByDefinition", page("", "<dl><dt>a<dd>b</dl>")},
        PageCase{"AnchorInAnchor", page("", "<a href=/a>a<a href=/b>b</a></a>")},
        PageCase{"ButtonInButton", page("", "<button>a<button>b</button></button>")},
        PageCase{"HeadingInHeading", page("", "<h1>a<h2>b</h2></h1>")},
        PageCase{"FormInForm", page("", "<form><form></form></form>")},
        PageCase{"StrayEndTag", page("", "</span>x")}, PageCase{"EndTagOfAnOuterElement", page("", "<div><span>x</div>")},
        PageCase{"ElementAfterBody", "<html><head></head><body></body><p>x</p></html>"},
        PageCase{"CommentAfterBody", "<html><head></head><body></body><!--x--></html>"},
        PageCase{"CommentBeforeHtml", "<!--x--><html><head></head><body></body></html>"},
        // Elements with rules of their own.
        PageCase{"TextInATable", page("", "<table>x<tr><td>y</td></tr></table>")},
        PageCase{"CellWithoutARow", page("", "<table><td>x</td></table>")},
        PageCase{"CellLeftOpen", page("", "<table><tr><td>a<td>b</td></tr></table>")},
        PageCase{"FormInATable", page("", "<table><form><tr><td>x</td></tr></form></table>")},
        PageCase{"TableCaption", page("", "<table><caption>c</caption></table>")},
        PageCase{"ParagraphClosedByTable", page("", "<p><table></table></p>")},
        PageCase{"Select", page("", "<select><option>a</select>")},
        PageCase{"Svg", page("", "<svg><a href=/x></a></svg>")}, PageCase{"Template", page("<template><p>x</p></template>", "")},
        PageCase{"Noscript", page("", "<noscript><img src=/pixel.gif></noscript>")},
        PageCase{"NoscriptInAScript", page("", "<script>w('<noscript>')</script>")},
        PageCase{"ScriptWithCommentOpener", page("", "<script><!-- x('</script>') --></script>")},
        PageCase{"UnusualDoctype", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0//EN\"><html><head></head><body></body></html>"},
        // Characters the parser replaces.
        PageCase{"NulByte", page("", std::string("a\0b", 3))}, PageCase{"ControlCharacter", page("", "a\x01z")},
        PageCase{"ReferenceToNul", page("", "&#0;")}, PageCase{"ReferenceToC1", page("", "&#x80;")},
        PageCase{"ByteOrderMark", "\xEF\xBB\xBF" + page("", "")},
        PageCase{"RepeatedAttribute", page("", "<p class=a CLASS=b>x</p>")},
        PageCase{"EndTagWithAttributes", page("<title>t</title class=x>", "")},
        PageCase{"UnfinishedTag", "<html><head></head><body><p class=\"x"}),
    caseName);

}  // namespace
