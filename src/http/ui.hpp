// Serving the embedded single-page dashboard: every path no route matches gets a file or,
// failing that, the application page, so the dashboard's own routes survive a reload.
#pragma once

#include "http/embedded.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <span>
#include <string_view>

namespace corvantis::http {

// Answers a request target from `table`: the path without its query, not percent-decoded,
// with every leading "/" removed, looked up by name; an unknown name gets "index.html";
// without "index.html" the answer is 500.
Response serve_ui(std::span<const EmbeddedAsset> table, std::string_view target);

// The fallback handler over this build's embedded files.
Handler serve_ui_handler();
Handler serve_ui_handler(std::span<const EmbeddedAsset> table);

}  // namespace corvantis::http
