/*
 * Turns a log entry and the request's headers into one JSON line, then hands it to the installed
 * sink or, without one, to standard output. One mutex covers both the sink and the writing.
 */
#include "service/logger.h"

#include "service/response.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

namespace service {

namespace {
std::mutex sink_mu;
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> s;
  return s;
}
}  // namespace

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lk(sink_mu);
  Sink() = std::move(sink);
}

void LogFor(const engine::http::Request& r, const LogEntry& e) {
  nlohmann::ordered_json j;
  j["level"] = e.level == LogLevel::Warn ? "warning" : "error";
  j["msg"] = e.message;
  j["version"] = kVersion;
  if (auto v = r.Header.Get("X-Trace-Id"); !v.empty()) j["trace_id"] = v;
  if (auto v = r.Header.Get("X-User-Id"); !v.empty()) j["user_id"] = v;
  if (auto v = r.Header.Get("X-Tag"); !v.empty()) j["tag"] = v;
  if (!e.stack.empty()) j["stack"] = e.stack;
  // Invalid UTF-8 in a header or message is replaced here; the default handler would throw.
  std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard lk(sink_mu);
  if (Sink()) {
    // Runs under sink_mu, so a sink must not log or call SetLogSink.
    Sink()(line);
    return;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace service
