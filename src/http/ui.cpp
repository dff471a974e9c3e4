/*
 * Answers web UI requests from a table of embedded files. serve_ui cuts the target down to a name
 * and looks it up with find_embedded_asset; file_answer then picks the headers from that name and
 * attaches the content. Unknown names fall back to index.html, and the handlers wrap all this in a
 * coroutine.
 */
#include "http/ui.hpp"

#include "http/answers.hpp"

#include <algorithm>
#include <string>

namespace corvantis::http {

std::optional<EmbeddedAsset> find_embedded_asset(std::span<const EmbeddedAsset> table, std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  // Binary search: the table must be sorted by name in ascending byte order, or names present in
  // it can be missed.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedAsset& a, const std::string& k) { return a.name < std::string_view(k); });
  if (it == table.end() || it->name != key) return std::nullopt;
  return *it;
}

namespace {

std::string_view content_type_of(std::string_view name) {
  // The extension is sought only after the last slash, so a dot in a directory does not count:
  // v1.css/data gets application/octet-stream.
  auto last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = last.substr(dot + 1);
    if (ext == "css") return "text/css";
    if (ext == "js") return "text/javascript";
    if (ext == "html") return "text/html";
  }
  return "application/octet-stream";
}

Response file_answer(const EmbeddedAsset& asset, std::string_view looked_up) {
  Response r(Status::ok);
  r.set_header("Content-Type", content_type_of(looked_up));
  r.set_header("Cache-Control", looked_up == "index.html" ? "no-cache" : "public, max-age=31536000, immutable");
  r.set_static_body(asset.content);
  return r;
}

}  // namespace

Response serve_ui(std::span<const EmbeddedAsset> table, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // For a target of only slashes find_first_not_of returns npos; clamping it to the size leaves an
  // empty path instead of removing too much.
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  if (auto asset = find_embedded_asset(table, path)) {
    std::string name(path);
    std::replace(name.begin(), name.end(), '\\', '/');
    return file_answer(*asset, name);
  }
  if (auto index = find_embedded_asset(table, "index.html")) return file_answer(*index, "index.html");
  return ApiError{Status::internal_server_error,
                  "the built web UI files are missing or empty: build the web UI (ui/dist) before starting corvantis-agent"}
      .to_response();
}

namespace {

// The request is taken by value, so its target stays valid for as long as the coroutine runs.
boost::asio::awaitable<Response> serve_ui_request(std::span<const EmbeddedAsset> table, Request request) {
  co_return serve_ui(table, request.target());
}

}  // namespace

Handler serve_ui_handler(std::span<const EmbeddedAsset> table) {
  return [table](Request request) { return serve_ui_request(table, std::move(request)); };
}

Handler serve_ui_handler() { return serve_ui_handler(web_ui_assets()); }

}  // namespace corvantis::http
