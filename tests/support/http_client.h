#pragma once
// A tiny blocking HTTP/1.1 client for tests (plain sockets, 127.0.0.1 only).
#include "support/ports.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection; nullopt when the connection fails or times out.
std::optional<HttpResponse> Fetch(const std::string& method, uint16_t port, const std::string& target,
                                  const std::string& body = "", const HeaderList& headers = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads n server-sent events ("data: ...\n\n"); each with the time it arrived.
struct SseEvent {
  std::string data;
  std::chrono::steady_clock::time_point at;
};
std::optional<std::pair<HttpResponse, std::vector<SseEvent>>> ReadEvents(uint16_t port, const std::string& target,
                                                                         std::size_t n,
                                                                         std::chrono::milliseconds timeout);

}  // namespace testsupport
