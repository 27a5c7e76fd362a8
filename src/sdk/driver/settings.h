#pragma once
// Driver settings: the flag --project, environment variables (the key upper-cased with its dots
// kept, MQTT.HOST for mqtt.host), the file ./etc/config.* read as YAML, and built-in defaults,
// from strongest to weakest. Keys compare without case, as in the file.
#include "engine/util/error.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sdk::driver {

using engine::util::Error;
using engine::util::Result;

class Settings {
 public:
  // Returns the value of an environment variable, none when unset.
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

  // args are the command-line arguments after the program name; dir holds etc/. Errors carry
  // their log text: "读取命令行参数错误,…" or "读取配置,…".
  static Result<Settings> Load(const std::vector<std::string>& args, EnvLookup env, const std::string& dir = ".");
  // Settings from a map of key → value only (no file, no environment), over the defaults.
  static Settings FromMap(const std::map<std::string, std::string>& values);
  static EnvLookup ProcessEnv();
  // The flag's usage text.
  static std::string Usage();

  std::string GetString(const std::string& key) const;
  // 0 when the value is not a number.
  int GetInt(const std::string& key) const;
  // True when -h or --help was given.
  bool HelpRequested() const { return help_; }

 private:
  std::optional<std::string> flag_project_;
  EnvLookup env_;
  std::map<std::string, std::string> file_;  // lower-cased dotted key → scalar text
  bool help_ = false;
};

}  // namespace sdk::driver
