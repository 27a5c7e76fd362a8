#pragma once
// A response writer without a socket: keeps the status, headers and body a handler writes, and
// what each Flush sent (server-sent events). Header only; its tests link the engine's HTTP layer.
#include "engine/http/handler.h"
#include "engine/util/context.h"
#include "engine/util/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct RecordingWriter : engine::http::ResponseWriter {
  engine::http::Headers h;
  int status = 200;
  bool wrote = false;
  std::string body;
  std::vector<std::string> flushed;  // what each Flush sent
  size_t sent = 0;
  engine::util::Context* stopAfter = nullptr;  // cancelled after stopFlushes flushes
  size_t stopFlushes = 0;

  engine::http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!wrote) status = s, wrote = true;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
  }
  boost::asio::awaitable<engine::util::Error> Flush() override {
    flushed.push_back(body.substr(sent));
    sent = body.size();
    if (stopAfter && flushed.size() >= stopFlushes) stopAfter->Cancel();
    co_return engine::util::Error();
  }
  int Status() const override { return status; }
};

}  // namespace testsupport
