/*
 * Gathers settings from the command line and a file under etc, and answers lookups by dotted key.
 * Load parses the arguments first; ReadFile then takes the first config file it finds, and Flatten
 * turns its tree into one map of lower-case keys. The sources are not merged at load time:
 * GetString goes through them at each call, so the environment is asked anew every time. FromMap
 * fills the same map but leaves the flag and the environment lookup unset.
 */
#include "sdk/driver/settings.h"
#include "engine/util/text.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace sdk::driver {

namespace {

// Deployment values; the platform's installer overrides them in etc/config.yaml.
const std::map<std::string, std::string>& Defaults() {
  static const std::map<std::string, std::string> d = {
      {"project", "default"}, {"log.level", "INFO"},  {"host", "gateway"},   {"port", "80"},
      {"mqtt.host", "mqtt"},  {"mqtt.port", "1883"},  {"mqtt.username", "admin"},
      {"rabbit.host", "rabbitmq"}, {"rabbit.port", "5672"},
  };
  return d;
}

// The extensions tried for etc/config, in order; whatever is found is read as YAML.
constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props",
                                       "prop", "hcl",  "tfvars", "dotenv", "env", "ini"};

// Nested maps become dotted keys: mqtt: {Host: a, port: 1} gives mqtt.host = "a" and mqtt.port =
// "1". A null value adds no entry, so the built-in default still applies to its key.
void Flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, std::string>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      auto key = engine::util::ToLower(kv.first.as<std::string>());
      Flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
  } else if (node.IsScalar()) {
    out[prefix] = node.as<std::string>();
  } else if (node.IsSequence()) {
    // The map holds only text, so a list is kept whole in its bracketed flow form, such as [a, b].
    YAML::Emitter e;
    e << YAML::Flow << node;
    out[prefix] = e.c_str();
  }
}

// The first file that exists decides: config.json hides config.yaml, and if it fails to parse, no
// other is tried. The path is made absolute so that the error shows where the search took place.
Result<std::map<std::string, std::string>> ReadFile(const std::string& dir) {
  std::filesystem::path etc = std::filesystem::absolute(std::filesystem::path(dir) / "etc").lexically_normal();
  for (const char* ext : kExtensions) {
    auto file = etc / (std::string("config.") + ext);
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::map<std::string, std::string> out;
    try {
      YAML::Node root = YAML::LoadFile(file.string());
      // An empty file loads as null and is accepted with no entries; a top-level list or scalar
      // has no keys to flatten.
      if (!root.IsNull() && !root.IsMap()) return Error("While parsing config: top level of the file is not a map");
      // Inside the try block because converting a key that is not a scalar also throws a YAML
      // exception.
      Flatten(root, "", out);
    } catch (const YAML::Exception& e) {
      return Error(fmt::format("While parsing config: {}", e.what()));
    }
    return out;
  }
  return Error(fmt::format("Config File \"config\" Not Found in \"[{}]\"", etc.string()));
}

}  // namespace

// The value is copied because the pointer from getenv may be invalidated by a later change to the
// environment.
Settings::EnvLookup Settings::ProcessEnv() {
  return [](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string Settings::Usage() { return "Usage:\n      --project string   项目id\n"; }

// Accepts --project=p1 and --project p1; the last one given wins. Plain arguments and a lone "-"
// are ignored.
Result<Settings> Settings::Load(const std::vector<std::string>& args, EnvLookup env, const std::string& dir) {
  Settings s;
  s.env_ = std::move(env);
  auto flag_error = [](const std::string& why) { return Error("读取命令行参数错误," + why); };
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--") break;
    // Parsing continues after a help flag, so a later unknown flag is still an error.
    if (a == "-h" || a == "--help") {
      s.help_ = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      auto eq = a.find('=');
      // In --project=p1 the equals sign is at index 9, so the name is the 7 characters from index
      // 2.
      auto name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name != "project") return flag_error(fmt::format("unknown flag: --{}", name));
      if (eq != std::string::npos) {
        s.flag_project_ = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument as the value whatever it looks like, even one that begins with a
        // dash, and steps over it.
        s.flag_project_ = args[++i];
      } else {
        return flag_error("flag needs an argument: --project");
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return flag_error(fmt::format("unknown shorthand flag: '{}' in {}", a[1], a));
    }
  }
  // Returns before the file is read, so help works without a configuration file.
  if (s.help_) return s;
  auto file = ReadFile(dir);
  if (!file) return Error("读取配置," + file.error().text());
  s.file_ = std::move(*file);
  return s;
}

Settings Settings::FromMap(const std::map<std::string, std::string>& values) {
  Settings s;
  for (const auto& [k, v] : values) s.file_[engine::util::ToLower(k)] = v;
  return s;
}

// The sources treat empty text differently: an empty flag or file entry counts and hides what is
// below it, while an empty environment variable is passed over. An unknown key gives an empty
// string.
std::string Settings::GetString(const std::string& key) const {
  auto k = engine::util::ToLower(key);
  if (k == "project" && flag_project_) return *flag_project_;
  if (env_) {
    if (auto v = env_(engine::util::ToUpper(k)); v && !v->empty()) return *v;
  }
  if (auto it = file_.find(k); it != file_.end()) return it->second;
  if (auto it = Defaults().find(k); it != Defaults().end()) return it->second;
  return "";
}

// The whole text must be a decimal number: "80" gives 80, but "80a" and an empty value give 0.
int Settings::GetInt(const std::string& key) const {
  auto v = GetString(key);
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0') return 0;
  return static_cast<int>(n);
}

}  // namespace sdk::driver
