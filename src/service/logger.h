#pragma once
// The service's context logger: one JSON line per entry with "version" and, when the request
// carries them, "trace_id", "user_id", "tag" and "stack". Lines go to standard output by default.
#include "engine/http/handler.h"

#include <functional>
#include <string>
#include <string_view>

namespace service {

enum class LogLevel { Warn, Error };

struct LogEntry {
  LogLevel level;
  std::string message;
  std::string stack;  // the error with its details, when one is attached
};

// Writes an entry for a request; the request's "X-Trace-Id", "X-User-Id" and "X-Tag" headers
// give the trace, user and tag fields.
void LogFor(const engine::http::Request& r, const LogEntry& e);
// Where entries go (tests capture them); null restores standard output.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace service
