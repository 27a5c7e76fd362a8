#pragma once
// PreviewConfig: the browser preview page ("Preview", served under /preview/): the list of live
// streams and a WebSocket-FLV player, from the files of the project's web/ directory.
#include "engine/plugin.h"

#include <optional>
#include <string>

namespace plugins::preview {

namespace asio = boost::asio;

struct PreviewConfig : engine::PluginConfig {
  // The directory holding src/ and node_modules/ of the page; empty: found beside the executable
  // or the sources.
  std::string WebRoot;

  template <class V>
  void visit(V& v) {
    v("WebRoot", WebRoot, {.desc = "预览页面目录（含 src 与 node_modules），为空时自动查找"});
  }

  std::vector<engine::API> APIs() override;
  asio::awaitable<void> ServeHTTP(engine::http::ResponseWriter& w, engine::http::Request& r);
};

PreviewConfig& Config();

// The file behind a page path, from a fixed list ("/" → src/index.html, "/mpegts.js" → the
// player library); nothing for any other path, so a request never names a file itself.
struct PageFile {
  std::string relPath;  // below the web root
  std::string contentType;
};
std::optional<PageFile> FileFor(std::string_view path);

// The web root: root when set, else the first directory with src/index.html among web/ beside
// and above the executable and the source tree's web/.
std::string FindWebRoot(const std::string& root);

}  // namespace plugins::preview
