/*
 * Wraps a handler in another that adds CORS headers or demands basic credentials before passing
 * the request on. Each wrapper keeps the inner handler behind a shared pointer, and its coroutine
 * holds a copy of that pointer, so the inner handler outlives a suspended request. The order of
 * wrapping matters, since an OPTIONS request ends in the CORS layer and does not reach what lies
 * inside it.
 */
#include "engine/http/middleware.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace engine::http {

namespace {
using Digest = std::array<unsigned char, 32>;

// Digests are 32 bytes whatever the input length, so CRYPTO_memcmp gets equal sizes on both sides.
Digest Sha256(std::string_view s) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

asio::awaitable<void> Cors(std::shared_ptr<const Handler> next, ResponseWriter& w, Request& r) {
  // Set before the inner handler runs, so its error replies carry these headers too.
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Cross-Origin-Resource-Policy", "cross-origin");
  h.Set("Access-Control-Allow-Headers", "Content-Type,Access-Token");
  h.Set("Access-Control-Allow-Origin", "*");
  if (r.Method == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }
  co_await (*next)(w, r);
}

struct Credentials {
  Digest user;
  Digest password;
};

asio::awaitable<void> Auth(std::shared_ptr<const Credentials> want, std::shared_ptr<const Handler> next,
                           ResponseWriter& w, Request& r) {
  std::string user, password;
  if (r.BasicAuth(user, password)) {
    Digest u = Sha256(user), p = Sha256(password);
    // Both comparisons always run, so the time does not tell which part was wrong.
    bool userOk = CRYPTO_memcmp(u.data(), want->user.data(), u.size()) == 0;
    bool passOk = CRYPTO_memcmp(p.data(), want->password.data(), p.size()) == 0;
    if (userOk & passOk) {
      co_await (*next)(w, r);
      co_return;
    }
  }
  w.Header().Set("WWW-Authenticate", "Basic realm=\"restricted\", charset=\"UTF-8\"");
  Error(w, "Unauthorized", 401);
}
}  // namespace

Handler WithCORS(Handler next) {
  auto n = std::make_shared<const Handler>(std::move(next));
  return [n](ResponseWriter& w, Request& r) { return Cors(n, w, r); };
}

// The handler captures only the digests, computed once here, and not the clear text.
Handler WithBasicAuth(std::string user, std::string password, Handler next) {
  auto want = std::make_shared<const Credentials>(Credentials{Sha256(user), Sha256(password)});
  auto n = std::make_shared<const Handler>(std::move(next));
  return [want, n](ResponseWriter& w, Request& r) { return Auth(want, n, w, r); };
}

}  // namespace engine::http
