/*
 * Checks how Settings::Load merges flags, environment, settings file and defaults, and which text
 * it returns when it fails. Each test has a fresh directory, with its settings files under etc/.
 * The environment is a lookup function over a map, so variables set on the machine running the
 * tests don't affect the results.
 */
#include "sdk/driver/settings.h"

#include "sdk/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>

using sdk::driver::Settings;

namespace {

// The lookup owns a copy of the map and so can outlive the argument. A variable that is present
// but empty is returned as an empty string, not as nullopt, which leaves it to Load to treat it as
// unset.
Settings::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct SettingsTest : ::testing::Test {
  SettingsTest() : dir(testsupport::TempDir("settings")) {}
  ~SettingsTest() override { std::filesystem::remove_all(dir); }
  void Config(const std::string& name, const std::string& text) { testsupport::WriteFile(dir + "/etc/" + name, text); }
  std::string dir;
};

// Leaves out mqtt.username, rabbit.port, log.level and credentials.sk on purpose: the cases that
// expect a default, or an empty string where there is none, depend on these gaps.
const char* kFile = R"(project: fileproj
host: 10.0.0.9
port: 8080
credentials:
  ak: fileak
driver:
  id: d-1
  name: 驱动
  sendMethod: rabbit
mqtt:
  host: broker
  port: 1884
)";

}  // namespace

TEST_F(SettingsTest, FlagBeatsEnvironmentBeatsFileBeatsDefaults) {
  Config("config.yaml", kFile);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* key;
    const char* want;
  } cases[] = {
      {"flag wins", {"--project", "flagproj"}, {{"PROJECT", "envproj"}}, "project", "flagproj"},
      {"flag with =", {"--project=eq"}, {}, "project", "eq"},
      {"env beats file", {}, {{"PROJECT", "envproj"}}, "project", "envproj"},
      {"file", {}, {}, "project", "fileproj"},
      {"env key keeps its dots", {}, {{"MQTT.HOST", "envbroker"}, {"MQTT_HOST", "no"}}, "mqtt.host", "envbroker"},
      {"empty env is unset", {}, {{"MQTT.HOST", ""}}, "mqtt.host", "broker"},
      {"nested file key, any case", {}, {}, "driver.sendMethod", "rabbit"},
      {"default", {}, {}, "mqtt.username", "admin"},
      {"default port", {}, {}, "rabbit.port", "5672"},
      {"default level", {}, {}, "log.level", "INFO"},
      {"no default", {}, {}, "credentials.sk", ""},
      {"utf-8 value", {}, {}, "driver.name", "驱动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Settings::Load(c.args, Env(c.env), dir);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->GetString(c.key), c.want);
  }
  // PORT is text in the environment and must still be readable as a number; it replaces the file's
  // 8080, while mqtt.port keeps the file's 1884.
  auto s = Settings::Load({}, Env({{"PORT", "9090"}}), dir);
  EXPECT_EQ(s->GetInt("port"), 9090);
  EXPECT_EQ(s->GetInt("mqtt.port"), 1884);
}

TEST_F(SettingsTest, FailuresCarryTheirLogText) {
  // This has to run before the first Config call, while the directory holds no settings file.
  auto missing = Settings::Load({}, Env({}), dir);
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; what follows it depends on the temporary directory.
  EXPECT_EQ(missing.error().text().rfind("读取配置,Config File \"config\" Not Found in", 0), 0u) << missing.error().text();

  Config("config.yaml", "driver: [unclosed\n");
  auto bad = Settings::Load({}, Env({}), dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("读取配置,", 0), 0u) << bad.error().text();

  struct Case {
    std::vector<std::string> args;
    const char* want;
  } flags[] = {
      {{"--unknown"}, "读取命令行参数错误,unknown flag: --unknown"},
      {{"-p", "x"}, "读取命令行参数错误,unknown shorthand flag: 'p' in -p"},
      {{"--project"}, "读取命令行参数错误,flag needs an argument: --project"},
  };
  // The file that can't be parsed is still in place, so getting the flag's error also shows that
  // flags are judged before the file.
  for (const auto& c : flags) {
    SCOPED_TRACE(c.want);
    auto s = Settings::Load(c.args, Env({}), dir);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
  }
}

TEST_F(SettingsTest, AnyKnownExtensionIsReadAsYaml) {
  Config("config.yml", "project: fromyml\n");
  auto s = Settings::Load({}, Env({}), dir);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->GetString("project"), "fromyml");
  Config("config.json", "project: fromjson\n");  // json comes first, and is still read as YAML
  // config.yml still exists beside the new file, so the value tells which of the two was chosen.
  s = Settings::Load({}, Env({}), dir);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->GetString("project"), "fromjson");
}
