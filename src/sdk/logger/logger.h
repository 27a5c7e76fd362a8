#pragma once
// The driver logger: plain-text lines with a level, written to standard output. A fatal line
// ends the process through the exit hook (replaceable, so tests can watch it). Registered secrets
// are masked in every line, whatever path a text took to get there.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sdk::logger {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// Parses panic, fatal, error, warn/warning, info, debug, trace in any case; unknown names give
// Error.
Level ParseLevel(std::string_view name);
std::string_view LevelName(Level l);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Exit = std::function<void(int status)>;

  explicit Logger(Level level = Level::Info);

  void SetLevel(Level l);
  Level GetLevel() const;
  bool Enabled(Level l) const;
  // Lines go to sink instead of standard output (each line ends with a line feed).
  void SetSink(Sink sink);
  // Called with status 1 after a fatal line; the default flushes and ends the process.
  void SetExit(Exit exit);
  // Text that must never reach a line; every occurrence is replaced with "******".
  void AddSecret(std::string secret);

  void Trace(std::string_view msg) const { Write(Level::Trace, msg); }
  void Debug(std::string_view msg) const { Write(Level::Debug, msg); }
  void Info(std::string_view msg) const { Write(Level::Info, msg); }
  void Warn(std::string_view msg) const { Write(Level::Warn, msg); }
  void Error(std::string_view msg) const { Write(Level::Error, msg); }
  // Writes the line and calls the exit hook with status 1.
  void Fatal(std::string_view msg) const;
  void Write(Level l, std::string_view msg) const;

  // Ends the process the default way: flush standard output, then exit without unwinding
  // (pool threads may still run).
  static void ExitProcess(int status);

 private:
  std::string Mask(std::string_view msg) const;

  mutable std::mutex mu_;
  Level level_;
  Sink sink_;
  Exit exit_;
  std::vector<std::string> secrets_;
};

}  // namespace sdk::logger
