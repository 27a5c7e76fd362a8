/*
 * Serves the preview page's files over HTTP. A request passes the method check, then FileFor maps
 * its path to a known file, and FindWebRoot supplies the directory that file is read from. Both
 * lookups run per request, so a web directory that appears later is found without a restart.
 */
#include "plugins/preview/preview_config.h"

#include "engine/engine.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace plugins::preview {

namespace fs = std::filesystem;

PreviewConfig& Config() {
  static PreviewConfig c;
  return c;
}

std::vector<engine::API> PreviewConfig::APIs() {
  return {engine::MakeAPI("ServeHTTP", this, &PreviewConfig::ServeHTTP)};
}

std::optional<PageFile> FileFor(std::string_view path) {
  static const std::pair<std::string_view, PageFile> kFiles[] = {
      {"/", {"src/index.html", "text/html; charset=utf-8"}},
      {"/index.html", {"src/index.html", "text/html; charset=utf-8"}},
      {"/app.js", {"src/app.js", "text/javascript; charset=utf-8"}},
      {"/style.css", {"src/style.css", "text/css; charset=utf-8"}},
      {"/mpegts.js", {"node_modules/mpegts.js/dist/mpegts.js", "text/javascript; charset=utf-8"}},
      {"/mpegts.js.map", {"node_modules/mpegts.js/dist/mpegts.js.map", "application/json"}},
  };
  for (auto& [p, f] : kFiles) {
    if (p == path) return f;
  }
  return std::nullopt;
}

std::string FindWebRoot(const std::string& root) {
  if (!root.empty()) return root;
  std::vector<fs::path> candidates;
  fs::path dir = engine::ExecDir();
  // Looks in at most four directories: from /opt/app/bin these are /opt/app/bin/web, /opt/app/web,
  // /opt/web and /web.
  for (int up = 0; up < 4 && !dir.empty(); ++up) {
    candidates.push_back(dir / "web");
    // The filesystem root is its own parent, so the walk stops there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
#ifdef CD_WEB_DIR
  candidates.emplace_back(CD_WEB_DIR);
#endif
  std::error_code ec;
  // The error_code overload makes an unreadable directory count as a miss instead of throwing.
  for (auto& c : candidates) {
    if (fs::exists(c / "src" / "index.html", ec)) return c.string();
  }
  return {};
}

asio::awaitable<void> PreviewConfig::ServeHTTP(engine::http::ResponseWriter& w, engine::http::Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") {
    engine::http::Error(w, "method not allowed", 405);
    co_return;
  }
  auto file = FileFor(r.Path);
  if (!file) {
    engine::http::Error(w, "404 page not found", 404);
    co_return;
  }
  std::string root = FindWebRoot(WebRoot);
  std::ifstream in(fs::path(root) / file->relPath, std::ios::binary);
  // The root test matters even if the file opened: with an empty root the path is relative to the
  // working directory.
  if (root.empty() || !in) {
    // The page is there but the player library is not installed (npm ci in web/).
    engine::http::Error(w, "preview file missing: " + file->relPath, 404);
    co_return;
  }
  // The file is read whole into memory before the status goes out.
  std::ostringstream body;
  body << in.rdbuf();
  w.Header().Set("Content-Type", file->contentType);
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // HEAD gets the same status and headers, without the body.
  if (r.Method == "GET") w.Write(body.str());
  co_return;
}

}  // namespace plugins::preview
