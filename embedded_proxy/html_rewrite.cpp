/*
 * Rewrites an HTML page for the embedded frame. The one-pass plain rewriter is tried first. When
 * it declines, the page is parsed into a tree, the reference attributes of every element are
 * mapped, the base address is set or a base element is added, and the tree is serialised.
 */
#include "embedded_proxy/html_rewrite.h"

#include "embedded_proxy/html_serializer.h"
#include "embedded_proxy/plain_html_rewrite.h"
#include "platform/text.h"

bool namesEmbeddedReference(std::string_view attributeName) {
  // Lower-casing once lets "SRC" and "Href" match. The tree passes local names only, so an
  // xlink:href attribute counts as href too.
  const std::string name = toLowerAscii(attributeName);
  return name == "src" || name == "href" || name == "action" || name == "poster";
}

void setHTMLAttribute(HtmlNode& element, std::string_view name, std::string value) {
  for (auto& attribute : element.attributes) {
    if (equalsIgnoreCaseAscii(attribute.name, name)) {
      attribute.value = std::move(value);
      return;
    }
  }
  element.attributes.push_back({AttributeNamespace::None, std::string(name), std::move(value)});
}

Result<std::string> rewriteEmbeddedHTML(std::string_view body, const EmbeddedTarget& target) {
  // rewritePlainHTML gives nullopt for any page it cannot follow exactly as the parser would; such
  // pages take the full parse.
  if (auto plain = rewritePlainHTML(body, target)) return std::move(*plain);
  return rewriteEmbeddedHTMLThroughTree(body, target);
}

Result<std::string> rewriteEmbeddedHTMLThroughTree(std::string_view body, const EmbeddedTarget& target) {
  auto parsed = HtmlDocument::parse(body);
  if (!parsed) return wrap("parse HTML", parsed.error());
  HtmlDocument& document = **parsed;

  HtmlNode* base = nullptr;
  HtmlNode* head = nullptr;
  // Children are pushed in reverse, so the first child is popped next and nodes come in document
  // order. `base` therefore ends as the last HTML base element in document order.
  std::vector<HtmlNode*> pending{&document.root()};  // depth-first, each node before its children
  while (!pending.empty()) {
    HtmlNode* node = pending.back();
    pending.pop_back();
    if (node->kind == HtmlNodeKind::Element) {
      // Only the HTML elements set the base address; an SVG <base> is no such element.
      if (node->isHtmlElement("base")) base = node;
      if (node->isHtmlElement("head")) head = node;
      for (auto& attribute : node->attributes) {
        if (namesEmbeddedReference(attribute.name)) attribute.value = rewriteEmbeddedReference(attribute.value, target);
      }
    }
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) pending.push_back(*child);
  }

  if (base) {
    setHTMLAttribute(*base, "href", embeddedBaseHref(target));
  } else if (head) {
    HtmlNode& newBase = document.createElement("base");
    newBase.attributes.push_back({AttributeNamespace::None, "href", embeddedBaseHref(target)});
    head->children.insert(head->children.begin(), &newBase);
  }
  return serializeHtml(document);
}
