#pragma once
// Router: maps method and path to a handler. Patterns are made of segments: literal text,
// ":name" (one segment), "*name" (the rest of the path, last only). A pattern ending in "/"
// also matches every path below it ("/" matches everything left over). The most specific match
// wins: exact and parameter patterns before subtrees, longer before shorter.
#include "engine/http/handler.h"

#include <optional>
#include <shared_mutex>

namespace engine::http {

// The body a route that reads none of note accepts; larger bodies are answered 413.
inline constexpr std::size_t kDefaultBodyLimit = 8 * 1024;

class Router {
 public:
  // method empty: any method. body_limit: the largest request body the route reads.
  void Handle(std::string_view method, std::string_view pattern, Handler h,
              std::size_t body_limit = kDefaultBodyLimit);
  void Handle(std::string_view pattern, Handler h, std::size_t body_limit = kDefaultBodyLimit) {
    Handle("", pattern, std::move(h), body_limit);
  }

  struct Match {
    Handler handler;
    std::string pattern;
    std::map<std::string, std::string> params;
    std::size_t body_limit = kDefaultBodyLimit;
  };
  // The handler for method and path; status 404 or 405 (with the allowed methods) when none.
  std::optional<Match> Find(std::string_view method, std::string_view path, int* status = nullptr,
                            std::string* allow = nullptr) const;
  // Raises (or lowers) the body limit of the routes registered under pattern.
  void SetBodyLimit(std::string_view pattern, std::size_t body_limit);
  // The body limit of the route that would serve method and path (the default when none).
  std::size_t BodyLimit(std::string_view method, std::string_view path) const;
  // Serves r through the matching handler, or replies 404/405.
  asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler() const;
  std::vector<std::string> Patterns() const;

  class Group {
   public:
    Group(Router* r, std::string prefix) : r_(r), prefix_(std::move(prefix)) {}
    void Handle(std::string_view method, std::string_view path, Handler h) {
      r_->Handle(method, prefix_ + std::string(path), std::move(h));
    }
    Group Sub(std::string_view prefix) const { return Group(r_, prefix_ + std::string(prefix)); }
    const std::string& Prefix() const { return prefix_; }

   private:
    Router* r_;
    std::string prefix_;
  };
  Group Prefix(std::string prefix) { return Group(this, std::move(prefix)); }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    bool subtree = false;
    Handler handler;
    std::size_t body_limit = kDefaultBodyLimit;
  };
  // Requests may arrive while plugins still register their routes.
  mutable std::shared_mutex mu_;
  std::vector<Route> routes_;
};

}  // namespace engine::http
