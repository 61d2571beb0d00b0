#pragma once
#include <string>

#include "platform/shell/page_http.h"

// The reverse proxy that shows the operator's website under "/embedded/" of the page's origin.
// An unusable address gives a handler that only answers "not configured".
PageHandler newEmbeddedProxy(const std::string& embeddedUrl);
