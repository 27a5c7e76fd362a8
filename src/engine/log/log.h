#pragma once
// The engine's structured logger: one JSON object per line with "L" (level), "N" (name), "M"
// (message), "S" (stack, when attached) and one key per field. A logger may carry a translation
// table that replaces messages and field keys. Lines go to the writers of MultipleWriter; with
// none registered they are dropped.
#include "engine/util/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace engine::log {

enum class Level : int8_t { Trace = -2, Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "DEBUG", "INFO", ...
std::string_view LevelName(Level l);
// Parses "debug", "info", "warn", "error", "dpanic", "panic", "fatal"; false when unknown.
bool ParseLevel(std::string_view s, Level& out);

// The process-wide level shared by all loggers; initially Debug. Trace lines pass only when the
// trace switch is on.
void SetLevel(Level l);
Level GetLevel();
void SetTrace(bool on);
bool TraceOn();

// A field value. Raw is text already in JSON form (an object or array built by the caller).
struct Raw {
  std::string json;
};
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, util::Error, Raw>;

struct Field {
  std::string key;
  Value value;
};
inline Field Str(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
inline Field Int(std::string k, int64_t v) { return {std::move(k), v}; }
inline Field Uint(std::string k, uint64_t v) { return {std::move(k), v}; }
inline Field Float(std::string k, double v) { return {std::move(k), v}; }
inline Field Bool(std::string k, bool v) { return {std::move(k), v}; }
template <class R, class P>
inline Field Dur(std::string k, std::chrono::duration<R, P> d) {
  return {std::move(k), std::chrono::duration_cast<std::chrono::nanoseconds>(d)};
}
inline Field Err(const util::Error& e) { return {"error", e}; }
inline Field Err(std::string k, const util::Error& e) { return {std::move(k), e}; }
inline Field Json(std::string k, std::string json) { return {std::move(k), Raw{std::move(json)}}; }

using Table = std::unordered_map<std::string, std::string>;
using Fields = std::vector<Field>;

class Logger {
 public:
  Logger();
  Logger Named(std::string_view name) const;
  // Attaches fields (their keys translated by this logger's table).
  Logger With(Fields fields) const;
  // The same logger with another translation table (nullptr: none).
  Logger Lang(std::shared_ptr<const Table> table) const;

  void Trace(std::string_view msg, Fields fields = {}) const { Write(Level::Trace, msg, std::move(fields)); }
  void Debug(std::string_view msg, Fields fields = {}) const { Write(Level::Debug, msg, std::move(fields)); }
  void Info(std::string_view msg, Fields fields = {}) const { Write(Level::Info, msg, std::move(fields)); }
  void Warn(std::string_view msg, Fields fields = {}) const { Write(Level::Warn, msg, std::move(fields)); }
  void Error(std::string_view msg, Fields fields = {}) const { Write(Level::Error, msg, std::move(fields)); }
  // Writes at fatal level, also to standard error (the crash log), and ends the process with 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}) const;
  bool Enabled(Level l) const;
  void Write(Level l, std::string_view msg, Fields fields, std::string_view stack = {}) const;

  const std::string& Name() const { return st_->name; }

 private:
  // A logger made With fields keeps only those and points at the one it came from: viewers and
  // their track readers each hold a logger, and copying every field per layer cost each viewer
  // about a kilobyte.
  struct State {
    std::string name;
    Fields own;
    std::shared_ptr<const State> parent;
    std::shared_ptr<const Table> table;
  };
  explicit Logger(std::shared_ptr<const State> st) : st_(std::move(st)) {}
  // Every field, the outermost layer's first.
  static void Gather(const State& s, Fields& out);
  Fields AllFields() const;
  std::shared_ptr<const State> st_;
};

// Formats one line (no trailing newline); exposed for tests and writers.
std::string FormatLine(Level l, std::string_view name, std::string_view msg, const Fields& fields,
                       std::string_view stack = {});
// "1.5s", "500ms", "1m30s": Go's duration text.
std::string FormatDuration(std::chrono::nanoseconds d);

// The root logger chosen at engine start (with the Chinese table when loglang is "zh").
Logger LocaleLogger();
void SetLocaleLogger(Logger l);

// The sink: each line goes to every registered writer; a writer returning false is removed.
class MultipleWriter {
 public:
  using Writer = std::function<bool(std::string_view line)>;
  static MultipleWriter& Global();
  // Returns an id for Remove.
  uint64_t Add(Writer w);
  void Remove(uint64_t id);
  void Write(std::string_view line);
  bool Empty() const;

 private:
  struct Impl;
  MultipleWriter();
  std::shared_ptr<Impl> impl_;
};

// Opt-in output of engine lines: "stdout", "stderr" or a file path (appended). Returns the
// writer id for MultipleWriter::Remove.
util::Result<uint64_t> AddOutput(std::string_view where);

}  // namespace engine::log
