// libFuzzer target for the one-pass rewriting of plain pages: whenever it accepts a page, its result
// must be exactly what rewriting through the document tree gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/plain_html_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const EmbeddedTarget target = *parseEmbeddedTarget("http://127.0.0.1:47810/site/?a=1");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto plain = rewritePlainHTML(input, target);
  if (!plain) return 0;
  const auto tree = rewriteEmbeddedHTMLThroughTree(input, target);
  if (!tree || *tree != *plain) {
    std::fprintf(stderr, "one pass:\n%s\nthrough the tree:\n%s\n", plain->c_str(), tree ? tree->c_str() : "<failed>");
    std::abort();
  }
  return 0;
}
