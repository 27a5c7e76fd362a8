#pragma once
// The engine's log lines written while a capture lives, for tests that assert what was logged.
// Writers run on any thread, so the lines sit behind a mutex. Header only: every test that logs
// through the engine links its log library already.
#include "engine/log/log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class EngineLogCapture {
 public:
  // trace: also capture trace lines (switched off again at the end).
  explicit EngineLogCapture(bool trace = false) : trace_(trace) {
    if (trace_) engine::log::SetTrace(true);
    id_ = engine::log::MultipleWriter::Global().Add([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      return true;
    });
  }
  ~EngineLogCapture() {
    engine::log::MultipleWriter::Global().Remove(id_);
    if (trace_) engine::log::SetTrace(false);
  }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines whose message (the "M" key) is msg.
  std::vector<std::string> With(std::string_view msg) const {
    const std::string key = "\"M\":\"" + std::string(msg) + "\"";
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(key) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return With(msg).size(); }
  bool Has(std::string_view msg) const { return Count(msg) > 0; }
  // The first line whose message is msg; empty when none.
  std::string Find(std::string_view msg) const {
    auto w = With(msg);
    return w.empty() ? std::string() : w.front();
  }
  // Lines holding needle anywhere (a field, a level, a logger name).
  size_t CountContaining(std::string_view needle) const {
    auto lines = Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

 private:
  bool trace_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  uint64_t id_ = 0;
};

}  // namespace testsupport
