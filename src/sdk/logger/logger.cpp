/*
 * Builds log lines from a time, a level and a masked message and hands them to a sink, which is
 * standard output unless replaced. The level methods all end in Write, which filters, formats and
 * emits while holding mu_; the same mutex guards the level, the hooks and the secrets. Fatal then
 * also calls the exit hook, after releasing the lock.
 */
#include "sdk/logger/logger.h"
#include "engine/util/text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace sdk::logger {

namespace {
std::string Now() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  // Taken from the same instant as the seconds, so the two parts agree; the remainder of 1000 is
  // the part within the second, padded to three digits.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d}", tm, static_cast<int>(ms));
}

// Flushes each line so that it is not left in the buffer if the process ends abruptly.
void WriteStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

Level ParseLevel(std::string_view name) {
  auto n = engine::util::ToLower(name);
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return Level::Error;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

Logger::Logger(Level level) : level_(level), sink_(WriteStdout), exit_(ExitProcess) {}

void Logger::SetLevel(Level l) {
  std::lock_guard lk(mu_);
  level_ = l;
}

Level Logger::GetLevel() const {
  std::lock_guard lk(mu_);
  return level_;
}

// Levels are declared from most to least severe, so a smaller number passes: at Info (4), Warn (3)
// is enabled and Debug (5) is not.
bool Logger::Enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(GetLevel()); }

// An empty function restores standard output, so Write can call sink_ without a check.
void Logger::SetSink(Sink sink) {
  std::lock_guard lk(mu_);
  sink_ = sink ? std::move(sink) : Sink(WriteStdout);
}

void Logger::SetExit(Exit exit) {
  std::lock_guard lk(mu_);
  exit_ = exit ? std::move(exit) : Exit(ExitProcess);
}

void Logger::AddSecret(std::string secret) {
  // An empty secret would match at every position, and the loop in Mask would never end.
  if (secret.empty()) return;
  std::lock_guard lk(mu_);
  secrets_.push_back(std::move(secret));
}

// Reads secrets_ without locking, so the caller must hold mu_, as Write does.
std::string Logger::Mask(std::string_view msg) const {
  std::string out(msg);
  for (const auto& s : secrets_) {
    // The search resumes after the six asterisks, so a secret that itself consists of asterisks is
    // not found again in its own mask.
    for (auto pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos + 6)) {
      out.replace(pos, s.size(), "******");
    }
  }
  return out;
}

// The lock is held through the sink call, which keeps lines whole and in order; a sink must
// therefore not log to the same Logger. level_ is read directly because Enabled would lock mu_ a
// second time.
void Logger::Write(Level l, std::string_view msg) const {
  std::lock_guard lk(mu_);
  if (static_cast<int>(l) > static_cast<int>(level_)) return;
  sink_(fmt::format("{} {} {}\n", Now(), LevelName(l), Mask(msg)));
}

// The exit hook runs even when the level filters out the line. It is copied and called unlocked so
// that it may use the logger itself.
void Logger::Fatal(std::string_view msg) const {
  Write(Level::Fatal, msg);
  Exit exit;
  {
    std::lock_guard lk(mu_);
    exit = exit_;
  }
  exit(1);
}

// _Exit runs no destructors or exit handlers and need not flush the streams, hence the explicit
// flushes.
void Logger::ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace sdk::logger
