/*
 * Supplies the FLV plugin's record and its HTTP entry point: a request's path and query become a
 * stream path, and the viewer is served with the configured limits.
 */
#include "plugins/flv/flv_config.h"

#include "plugins/flv/flv_session.h"

#include <algorithm>

namespace plugins::flv {

std::string StreamPathOf(std::string_view path, std::string_view rawQuery) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.ends_with(".flv")) path.remove_suffix(4);
  std::string out(path);
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

FLVConfig& Config() {
  static FLVConfig c;
  return c;
}

engine::Plugin* FLVPlugin() { return engine::FindPlugin("FLV"); }

std::vector<engine::API> FLVConfig::APIs() { return {engine::MakeAPI("ServeHTTP", this, &FLVConfig::ServeHTTP)}; }

asio::awaitable<void> FLVConfig::ServeHTTP(engine::http::ResponseWriter& w, engine::http::Request& r) {
  auto* plugin = FLVPlugin();
  if (!plugin) {
    engine::http::Error(w, "FLV plugin not installed", 500);
    co_return;
  }
  // The queue cap has a floor of 64 KiB: a MaxQueue of 1000, 0 or -1 becomes 65536, which also
  // keeps a negative number out of the conversion to size_t.
  ViewerSettings s{StreamPathOf(r.Path, r.RawQuery), size_t(std::max(MaxQueue, 64 * 1024)), DropTimeout, SendBuffer};
  co_await ServeViewer(*plugin, std::move(s), w, r);
}

}  // namespace plugins::flv
