// libFuzzer target for the embedded page rewriting: any bytes must come back as a document whose
// base address is the embedded space, and any reference must map into that space or stay as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "embedded_proxy/html_rewrite.h"
#include "embedded_proxy/url_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const EmbeddedTarget target = *parseEmbeddedTarget("http://127.0.0.1:47810/site/?a=1");
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string reference = rewriteEmbeddedReference(input, target);
  if (reference != input && !reference.starts_with("/embedded/")) std::abort();

  auto html = rewriteEmbeddedHTML(input, target);
  if (!html || html->find("href=\"/embedded/\"") == std::string::npos) std::abort();
  return 0;
}
