#include "embedded_proxy/proxy.h"

namespace {

void answerNotConfigured(const PageRequest&, PageResponse& response) {
  response.status = 502;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = "embedded website is not configured\n";
}

}  // namespace

PageHandler newEmbeddedProxy(const std::string&) { return answerNotConfigured; }
