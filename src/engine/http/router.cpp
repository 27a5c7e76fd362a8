/*
 * Keeps a list of routes and picks the best one for a method and path by scanning them all under a
 * shared lock. Registration and limit changes take the lock exclusively. Find copies the handler,
 * parameters and limit into its result, so the lock is released before a handler runs, and a route
 * can be replaced while an earlier request is still using the old handler.
 */
#include "engine/http/router.h"

#include <tuple>

namespace engine::http {

namespace {
// Gives at least one segment: "/a/b" becomes a and b, "/a/" becomes a and an empty one, and "/" a
// single empty one. The empty last segment is what tells "/a/" from "/a".
std::vector<std::string> Segments(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') i = 1;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, std::size_t body_limit) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  if (r.pattern.empty() || r.pattern[0] != '/') r.pattern = "/" + r.pattern;
  r.subtree = r.pattern.back() == '/';
  r.segments = Segments(r.subtree ? std::string_view(r.pattern).substr(0, r.pattern.size() - 1) : r.pattern);
  // Without this the root pattern would hold one empty segment and match only paths that begin
  // with an empty one.
  if (r.subtree && r.pattern == "/") r.segments.clear();
  r.handler = std::move(h);
  r.body_limit = body_limit;
  std::unique_lock lk(mu_);
  for (auto& old : routes_) {
    if (old.method == r.method && old.pattern == r.pattern) {
      // The same method and pattern replace the old route, including its body limit, so
      // SetBodyLimit has to follow Handle.
      old = std::move(r);
      return;
    }
  }
  routes_.push_back(std::move(r));
}

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path, int* status,
                                          std::string* allow) const {
  auto segs = Segments(path);
  std::shared_lock lk(mu_);
  const Route* best = nullptr;
  std::map<std::string, std::string> bestParams;
  std::tuple<int, int, std::size_t> bestScore{-1, 0, 0};
  std::string allowed;
  for (auto& r : routes_) {
    std::map<std::string, std::string> params;
    bool ok = true;
    bool rest = false;
    int literals = 0;
    std::size_t n = r.segments.size();
    for (std::size_t i = 0; i < n && ok; ++i) {
      const auto& s = r.segments[i];
      if (!s.empty() && s[0] == '*') {
        std::string tail;
        for (std::size_t k = i; k < segs.size(); ++k) tail += "/" + segs[k];
        params[s.substr(1)] = tail;
        rest = true;
        break;
      }
      if (i >= segs.size()) {
        ok = false;
      } else if (!s.empty() && s[0] == ':') {
        // An empty segment does not fill a parameter, so "/u/" does not match "/u/:id".
        if (segs[i].empty()) ok = false;
        params[s.substr(1)] = segs[i];
      } else if (s != segs[i]) {
        ok = false;
      } else {
        ++literals;
      }
    }
    if (!ok) continue;
    if (!rest && !r.subtree && segs.size() != n) continue;
    // A subtree needs at least one segment below its own, even an empty one: "/a/" matches "/a/"
    // and "/a/b" but not "/a". The root pattern is exempt.
    if (r.subtree && !rest && segs.size() < n + 1 && !(n == 0)) continue;
    // Tested after the path, so that a route that differs only in method counts towards 405 and
    // the Allow list.
    if (!r.method.empty() && r.method != method) {
      allowed += (allowed.empty() ? "" : ", ") + r.method;
      continue;
    }
    // Compared from left to right: for "/a/b" the pattern "/a/b" scores (1, 2, 4) and beats
    // "/a/:x" with (1, 1, 5). On a tie the route registered first stays.
    std::tuple<int, int, std::size_t> score{(rest || r.subtree) ? 0 : 1, literals, r.pattern.size()};
    if (score > bestScore) {
      bestScore = score;
      best = &r;
      bestParams = std::move(params);
    }
  }
  if (!best) {
    if (status) *status = allowed.empty() ? 404 : 405;
    if (allow) *allow = allowed;
    return std::nullopt;
  }
  if (status) *status = 200;
  return Match{best->handler, best->pattern, std::move(bestParams), best->body_limit};
}

void Router::SetBodyLimit(std::string_view pattern, std::size_t body_limit) {
  std::string p(pattern);
  if (p.empty() || p[0] != '/') p = "/" + p;
  std::unique_lock lk(mu_);
  for (auto& r : routes_) {
    if (r.pattern == p) r.body_limit = body_limit;
  }
}

std::size_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  auto m = Find(method, path);
  // A path with no match gets the default limit, and Serve answers it with 404 or 405 later.
  return m ? m->body_limit : kDefaultBodyLimit;
}

asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  int status = 404;
  std::string allow;
  auto m = Find(r.Method, r.Path, &status, &allow);
  if (!m) {
    if (status == 405) {
      w.Header().Set("Allow", allow);
      Error(w, "405 method not allowed", 405);
    } else {
      Error(w, "404 page not found", 404);
    }
    co_return;
  }
  // Route parameters overwrite entries of the same name already in the request.
  for (auto& [k, v] : m->params) r.Params[k] = v;
  co_await m->handler(w, r);
}

namespace {
asio::awaitable<void> ServeThrough(const Router* router, ResponseWriter& w, Request& r) { co_await router->Serve(w, r); }
}  // namespace

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { return ServeThrough(this, w, r); };
}

std::vector<std::string> Router::Patterns() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (auto& r : routes_) out.push_back(r.pattern);
  return out;
}

}  // namespace engine::http
