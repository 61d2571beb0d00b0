#pragma once
#include <cstddef>
#include <string>

#include "embedded_proxy/upstream.h"
#include "platform/shell/page_http.h"

struct EmbeddedProxyLimits {
  // The largest page (decoded) that is rewritten; a larger one gets the error reply. It also keeps
  // the HTML parser far from the input sizes at which it aborts the process.
  size_t maxRewrittenBytes = 8 * 1024 * 1024;
  UpstreamLimits upstream;
};

// The reverse proxy that shows the operator's website under "/embedded/" of the page's origin.
// "/embedded" and "/embedded/" stand for the configured address; "/embedded/<x>" is the website's
// "/<x>", so that the website's own root-relative references, mapped to "/embedded/<x>", reach
// what they name wherever the configured address lies. An unusable address gives a handler that
// only answers "not configured".
PageHandler newEmbeddedProxy(const std::string& embeddedUrl, EmbeddedProxyLimits limits = {});
