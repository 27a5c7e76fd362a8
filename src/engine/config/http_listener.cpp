/*
 * Registers HTTP handlers on a record's router and serves that router on a plain and a TLS
 * address. Handle reads CORS, the credentials and the middlewares at registration, so these have
 * to be set before it is called. Listen starts one task per address, waits for the context to end
 * and reports the first error, which the tasks share through FirstError.
 */
#include "engine/config/settings.h"
#include "engine/http/middleware.h"
#include "engine/http/router.h"
#include "engine/http/server.h"
#include "engine/http/tls.h"
#include "engine/log/log.h"
#include "engine/util/task.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace engine::config {

void HTTP::ResetRouter() { router_ = std::make_shared<http::Router>(); }

void HTTP::Handle(std::string_view path, http::Handler h) {
  if (!router_) ResetRouter();
  if (CORS) h = http::WithCORS(std::move(h));
  // Authentication wraps CORS, so a preflight without credentials is refused too.
  if (!UserName.empty() && !Password.empty()) h = http::WithBasicAuth(UserName, Password, std::move(h));
  // Each middleware wraps the result so far, so the last one added is outermost: with m1 and then
  // m2, a request meets m2, m1, authentication, CORS and h.
  for (auto& m : middlewares_) h = m(path, std::move(h));
  router_->Handle(path, std::move(h));
}

namespace listen_detail {
struct FirstError {
  std::mutex mu;
  util::Error err;
  void Set(util::Error e) {
    std::lock_guard lk(mu);
    if (!err && e) err = std::move(e);
  }
};

asio::awaitable<void> RunServer(util::Context ctx, http::ServerOptions opts, http::Handler h,
                                std::shared_ptr<FirstError> first) {
  auto err = co_await http::Serve(ctx, std::move(opts), std::move(h));
  if (err) log::LocaleLogger().Error("http server failed", {log::Err(err)});
  first->Set(err);
}

// The coroutine owns a reference to the router, so the router outlives the request even if
// ResetRouter has replaced it.
asio::awaitable<void> ServeRouter(std::shared_ptr<http::Router> router, http::ResponseWriter& w, http::Request& r) {
  co_await router->Serve(w, r);
}
}  // namespace listen_detail
using namespace listen_detail;

asio::awaitable<util::Error> HTTP::Listen(util::Context ctx) {
  if (!router_) co_return util::Error();
  auto router = router_;
  http::Handler handler = [router](http::ResponseWriter& w, http::Request& r) { return ServeRouter(router, w, r); };
  bool isEngine = Global && &Global->HTTP == this;
  auto first = std::make_shared<FirstError>();
  auto ex = co_await asio::this_coro::executor;
  util::TaskGroup servers;
  http::ServerOptions base;
  base.read_timeout = ReadTimeout;
  base.write_timeout = WriteTimeout;
  base.idle_timeout = IdleTimeout;
  base.body_limit = [router](std::string_view method, std::string_view path) { return router->BodyLimit(method, path); };
  // With the engine on ":8443", a plugin that also has ":8443" opens no socket here, while one
  // with ":9443" does.
  if (!ListenAddrTLS.empty() && (isEngine || !Global || ListenAddrTLS != Global->HTTP.ListenAddrTLS)) {
    log::LocaleLogger().Info((LangZh() ? "https 监听在 " : "https listen at ") + ListenAddrTLS);
    auto tls = http::ServerTLS(CertFile, KeyFile);
    if (!tls) {
      // A certificate failure is only recorded; the plain listener below can still start.
      first->Set(tls.error());
      log::LocaleLogger().Error(LangZh() ? "加载证书失败" : "LoadX509KeyPair error", {log::Err(tls.error())});
    } else {
      auto opts = base;
      opts.addr = ListenAddrTLS;
      opts.tls = *tls;
      servers.Spawn(ex, RunServer(ctx, opts, handler, first), "https");
    }
  }
  if (!ListenAddr.empty() && (isEngine || !Global || ListenAddr != Global->HTTP.ListenAddr)) {
    log::LocaleLogger().Info((LangZh() ? "http 监听在 " : "http listen at ") + ListenAddr);
    auto opts = base;
    opts.addr = ListenAddr;
    servers.Spawn(ex, RunServer(ctx, opts, handler, first), "http");
  }
  co_await ctx.Wait();
  // Recorded before the servers are waited for, so an error they give while stopping does not
  // replace the cause.
  first->Set(ctx.Cause());
  co_await servers.Wait();
  co_return first->err;
}

}  // namespace engine::config
