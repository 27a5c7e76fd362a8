/*
 * Turns log calls into single-line JSON records and hands them to the registered outputs. A Logger
 * refers to a shared State; Named, With and Lang leave it unchanged and build a new one, and With
 * links to its parent so that fields are collected up the chain only when a line is written. Write
 * filters by level, translates the message and keys, formats the line and passes it to the global
 * MultipleWriter. The level, the trace switch and the locale logger are process-wide too.
 */
#include "engine/log/log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace engine::log {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::Debug)};
std::atomic<bool> g_trace{false};
}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

// Matches exact lower-case names; the empty string means Info. "trace" is not accepted, as
// SetTrace controls it separately, and out keeps its value when the result is false.
bool ParseLevel(std::string_view s, Level& out) {
  static const std::pair<std::string_view, Level> names[] = {
      {"debug", Level::Debug}, {"info", Level::Info},     {"warn", Level::Warn},   {"error", Level::Error},
      {"dpanic", Level::DPanic}, {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"", Level::Info}};
  for (auto& [n, l] : names) {
    if (n == s) {
      out = l;
      return true;
    }
  }
  return false;
}

void SetLevel(Level l) { g_level = static_cast<int>(l); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
void SetTrace(bool on) { g_trace = on; }
bool TraceOn() { return g_trace.load(); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String.
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The most negative int64_t has no positive counterpart, so 1 is added before negating and again
  // after, in unsigned arithmetic.
  uint64_t u = neg ? uint64_t(-(n + 1)) + 1 : uint64_t(n);
  std::string out;
  // Splits off the fraction into s and returns the whole part: 1500000 with prec 6 returns 1 and
  // sets ".5", giving "1.5ms". A zero fraction leaves s empty.
  auto frac = [](uint64_t v, int prec, std::string& s) {
    // v has prec decimal digits of fraction; trailing zeros dropped.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = v % 10;
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), char('0' + digit));
      v /= 10;
    }
    if (print) s = "." + digits;
    return v;
  };
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    uint64_t whole = frac(u, prec, f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    uint64_t secs = frac(u, 9, f);
    // Builds from the right: 3661.5 s gives "1.5s", then "1m1.5s", then "1h1m1.5s". Zero parts
    // stay below a larger unit, so an hour is "1h0m0s".
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {
nlohmann::ordered_json ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return FormatDuration(x);
        } else if constexpr (std::is_same_v<T, util::Error>) {
          return x.text();
        } else if constexpr (std::is_same_v<T, Raw>) {
          // Parses without exceptions; text that is not valid JSON is logged as a plain string.
          auto j = nlohmann::ordered_json::parse(x.json, nullptr, false);
          return j.is_discarded() ? nlohmann::ordered_json(x.json) : j;
        } else {
          return x;
        }
      },
      v);
}

// Returns a reference into the table or to s itself, so both must outlive its use; Write keeps the
// message in a local for this.
const std::string& Translate(const Table* t, const std::string& s) {
  if (t) {
    auto it = t->find(s);
    if (it != t->end()) return it->second;
  }
  return s;
}
}  // namespace

// Members keep their insertion order. A repeated key stays in its first place but takes the last
// value, so a field of the call overrides one from With.
std::string FormatLine(Level l, std::string_view name, std::string_view msg, const Fields& fields,
                       std::string_view stack) {
  nlohmann::ordered_json j;
  j["L"] = LevelName(l);
  if (!name.empty()) j["N"] = name;
  j["M"] = msg;
  if (!stack.empty()) j["S"] = stack;
  for (auto& f : fields) j[f.key] = ToJson(f.value);
  // Invalid UTF-8 is replaced instead of throwing, and line breaks inside strings are escaped, so
  // a record stays on one line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Logger::Logger() : st_(std::make_shared<State>()) {}

Logger Logger::Named(std::string_view name) const {
  auto s = std::make_shared<State>(*st_);
  s->name = s->name.empty() ? std::string(name) : s->name + "." + std::string(name);
  return Logger(s);
}

// Keys are translated now, with the current table; a later Lang does not change them. The new
// State holds just these fields and reaches older ones through parent.
Logger Logger::With(Fields fields) const {
  if (fields.empty()) return *this;
  auto s = std::make_shared<State>();
  s->name = st_->name;
  s->table = st_->table;
  s->parent = st_;
  s->own.reserve(fields.size());
  for (auto& f : fields) s->own.push_back(Field{Translate(st_->table.get(), f.key), std::move(f.value)});
  return Logger(s);
}

void Logger::Gather(const State& s, Fields& out) {
  if (s.parent) Gather(*s.parent, out);
  out.insert(out.end(), s.own.begin(), s.own.end());
}

Fields Logger::AllFields() const {
  Fields all;
  Gather(*st_, all);
  return all;
}

Logger Logger::Lang(std::shared_ptr<const Table> table) const {
  auto s = std::make_shared<State>(*st_);
  s->table = std::move(table);
  return Logger(s);
}

// Trace ignores the level: with the switch on it passes even at Error.
bool Logger::Enabled(Level l) const {
  if (l == Level::Trace) return TraceOn();
  return l >= GetLevel();
}

void Logger::Write(Level l, std::string_view msg, Fields fields, std::string_view stack) const {
  if (!Enabled(l)) return;
  auto& sink = MultipleWriter::Global();
  if (sink.Empty()) return;
  const Table* t = st_->table.get();
  Fields all = AllFields();
  for (auto& f : fields) all.push_back(Field{Translate(t, f.key), std::move(f.value)});
  std::string m(msg);
  sink.Write(FormatLine(l == Level::Trace ? Level::Debug : l, st_->name, Translate(t, m), all, stack));
}

void Logger::Fatal(std::string_view msg, Fields fields) const {
  Fields all = AllFields();
  for (auto& f : fields) all.push_back(Field{Translate(st_->table.get(), f.key), std::move(f.value)});
  std::string line = FormatLine(Level::Fatal, st_->name, Translate(st_->table.get(), std::string(msg)), all);
  if (!MultipleWriter::Global().Empty()) MultipleWriter::Global().Write(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  // _Exit runs no destructors and need not flush stdio, so buffered output has to go out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace {
std::mutex g_locale_mu;
Logger& LocaleSlot() {
  static Logger l;
  return l;
}
}  // namespace

Logger LocaleLogger() {
  std::lock_guard lk(g_locale_mu);
  return LocaleSlot();
}

void SetLocaleLogger(Logger l) {
  std::lock_guard lk(g_locale_mu);
  LocaleSlot() = std::move(l);
}

util::Result<uint64_t> AddOutput(std::string_view where) {
  if (where == "stdout" || where == "stderr") {
    FILE* f = where == "stdout" ? stdout : stderr;
    return MultipleWriter::Global().Add([f](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fputc('\n', f);
      std::fflush(f);
      return true;
    });
  }
  // The writer's copy of f keeps the file open; it closes when the writer is removed or dropped
  // after a failed write.
  std::shared_ptr<FILE> f(std::fopen(std::string(where).c_str(), "a"), [](FILE* p) {
    if (p) std::fclose(p);
  });
  if (!f) return util::Error("open " + std::string(where) + " failed");
  return MultipleWriter::Global().Add([f](std::string_view line) {
    bool ok = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size() && std::fputc('\n', f.get()) != EOF;
    std::fflush(f.get());
    return ok;
  });
}

struct MultipleWriter::Impl {
  std::mutex mu;
  uint64_t next = 1;
  std::vector<std::pair<uint64_t, Writer>> writers;
};

MultipleWriter::MultipleWriter() : impl_(std::make_shared<Impl>()) {}

MultipleWriter& MultipleWriter::Global() {
  static MultipleWriter w;
  return w;
}

uint64_t MultipleWriter::Add(Writer w) {
  std::lock_guard lk(impl_->mu);
  uint64_t id = impl_->next++;
  impl_->writers.emplace_back(id, std::move(w));
  return id;
}

void MultipleWriter::Remove(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  std::erase_if(impl_->writers, [id](auto& p) { return p.first == id; });
}

bool MultipleWriter::Empty() const {
  std::lock_guard lk(impl_->mu);
  return impl_->writers.empty();
}

// The lock is held while the writers run, so lines do not mix. A writer must not log or call Add
// or Remove itself, since the mutex is not recursive. One that returns false is dropped.
void MultipleWriter::Write(std::string_view line) {
  std::lock_guard lk(impl_->mu);
  std::erase_if(impl_->writers, [&](auto& p) { return !p.second(line); });
}

}  // namespace engine::log
