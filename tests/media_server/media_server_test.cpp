// Starts the real media-server executable and talks to it over HTTP.
#include "support/files.h"
#include "support/http_client.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Fetch;

namespace {
// Owns one child process running the server. The destructor kills and reaps the child unless
// Wait() has already collected it, so a failed assertion leaves no server behind.
class Process {
 public:
  // stdout_file: where the child's standard output goes (empty: inherited).
  Process(const fs::path& cwd, std::vector<std::string> args, const fs::path& stdout_file = {}) {
    // CD_BINARY_DIR must name the directory that holds the executable.
    std::string exe = std::string(std::getenv("CD_BINARY_DIR")) + "/media-server";
    const std::string out = stdout_file.string();
    // The strings and the pointer array are built before the fork, because allocating memory in
    // the child would not be async-signal-safe. The pointers refer to exe and args, which live
    // until the constructor ends.
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec: other threads may hold locks at the fork.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      if (!out.empty()) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
      }
      execv(exe.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffers copied from the
      // test process, and 127 differs from the statuses the tests expect.
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends sig and returns the exit status (or -1 when it did not end within the deadline).
  int Stop(int sig = SIGTERM) {
    kill(pid_, sig);
    return Wait(10s);
  }
  int Wait(std::chrono::milliseconds deadline) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the deadline can be kept by
    // polling.
    bool done = testsupport::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline);
    if (!done) return -1;
    // Once reaped, the pid may be given to another process; this keeps the destructor from
    // signalling it.
    exited_ = true;
    // Death by a signal is reported as 128 plus its number, so a server killed by SIGTERM gives
    // 143 and cannot pass for a clean exit of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct Dir {
  testsupport::ScopedTempDir dir{"media-server-test"};
  // Initialised from dir, so it must stay declared after it: members are built in declaration
  // order.
  const fs::path path{dir.path};
  Dir() { fs::create_directories(path / "media_server"); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // server starts.
  void Config(const std::string& text) { std::ofstream(path / "media_server" / "config.yaml") << text; }
};

// The GB28181 plugin's SIP servers stay on loopback, on a port of their own.
std::string ConfigText(uint16_t port, uint16_t tls) {
  // The global section comes last so that a caller can append further settings to it.
  return "gb28181:\n  listenaddr: 127.0.0.1\n  port:\n    sip: udp:" + std::to_string(testsupport::FreePort()) +
         "\nglobal:\n  loglang: en\n  http:\n    listenaddr: 127.0.0.1:" + std::to_string(port) +
         "\n    listenaddrtls: 127.0.0.1:" + std::to_string(tls) + "\n";
}

bool Up(uint16_t port) {
  // Any HTTP answer counts as up, whatever its status. Each try gets one second, and tries repeat
  // for up to 15 seconds while the server is starting.
  return testsupport::WaitUntil([&] { return Fetch("GET", port, "/api/sysinfo", "", {}, 1s).has_value(); }, 15s);
}
}  // namespace

TEST(MediaServerTest, ServesTheEngineApiAndKeepsSettingsAcrossARestart) {
  Dir dir;
  uint16_t port = testsupport::FreePort();
  dir.Config(ConfigText(port, testsupport::FreePort()));
  // Set before the fork, because the child inherits the environment as it is at that moment.
  setenv("VEXA_SETTING_DIR", (dir.path / "settings").c_str(), 1);
  setenv("VEXA_FATAL_LOG", (dir.path / "fatal").c_str(), 1);
  {
    Process p(dir.path, {});
    ASSERT_TRUE(Up(port));
    auto root = Fetch("GET", port, "/");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->status, 200);
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(root->body.rfind("vexacast ", 0), 0u) << root->body;
    EXPECT_NE(root->body.find("/api/summary\n"), std::string::npos);

    auto info = Fetch("GET", port, "/api/sysinfo?format=json");
    ASSERT_TRUE(info.has_value());
    auto ij = nlohmann::json::parse(info->body);
    EXPECT_EQ(ij["code"], 0);
    EXPECT_EQ(ij["msg"], "ok");
    EXPECT_TRUE(ij["data"].contains("StartTime"));

    auto sum = Fetch("GET", port, "/api/summary");
    ASSERT_TRUE(sum.has_value());
    auto sj = nlohmann::json::parse(sum->body);
    EXPECT_GT(sj["Memory"]["Total"].get<uint64_t>(), 0u);
    EXPECT_TRUE(sj["NetWork"].is_array());
    EXPECT_GE(sj["CPUUsage"].get<double>(), 0.0);

    // With an interval the endpoint sends a stream of events; asking for two shows that it goes on
    // after the first.
    auto events = testsupport::ReadEvents(port, "/api/summary?interval=1s", 2, 10s);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->second.size(), 2u);
    EXPECT_TRUE(nlohmann::json::parse(events->second[1].data).contains("HardDisk"));

    auto plugins = Fetch("GET", port, "/api/plugins");
    ASSERT_TRUE(plugins.has_value());
    EXPECT_TRUE(nlohmann::json::parse(plugins->body).is_object());

    auto formily = Fetch("GET", port, "/api/getconfig?formily=1");
    ASSERT_TRUE(formily.has_value());
    EXPECT_EQ(nlohmann::json::parse(formily->body)["properties"]["layout"]["x-component"], "FormLayout");

    auto mod = Fetch("POST", port, "/api/modifyconfig", R"({"publish":{"pubaudio":false,"publishtimeout":"20s"}})");
    ASSERT_TRUE(mod.has_value());
    EXPECT_EQ(mod->status, 200);
    EXPECT_EQ(mod->body, "ok\n");
    // The second server depends on this file, so the first is not stopped until it exists.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(dir.path / "settings" / "global.yaml"); }, 5s));
    EXPECT_EQ(p.Stop(), 0);
  }
  {
    // The same directory, port and config file are used again. The config text never mentions
    // publish, so the values found below must come from the saved settings.
    Process p(dir.path, {});
    ASSERT_TRUE(Up(port));
    auto yaml = Fetch("GET", port, "/api/getconfig?yaml=1&format=json");
    ASSERT_TRUE(yaml.has_value());
    auto j = nlohmann::json::parse(yaml->body);
    // Holds only the two changed settings, not the whole configuration.
    EXPECT_EQ(j["data"]["Modified"], "publish:\n    pubaudio: false\n    publishtimeout: 20s\n");
    auto tree = nlohmann::json::parse(Fetch("GET", port, "/api/getconfig")->body);
    EXPECT_EQ(tree["publish"]["pubaudio"], false);
    EXPECT_EQ(tree["publish"]["publishtimeout"], "20s");
    // The first run ended on SIGTERM; this one covers SIGINT, which must give a clean exit as
    // well.
    EXPECT_EQ(p.Stop(SIGINT), 0);
  }
  unsetenv("VEXA_SETTING_DIR");
  unsetenv("VEXA_FATAL_LOG");
}

TEST(MediaServerTest, BareNumberForADurationStopsWithTheMessage) {
  Dir dir;
  uint16_t port = testsupport::FreePort();
  // The two-space indent continues the global section that ends ConfigText(), so this sets
  // global.publish.publishtimeout to a number without a unit.
  std::ofstream(dir.path / "conf.yaml") << ConfigText(port, testsupport::FreePort()) << "  publish:\n    publishtimeout: 10\n";
  setenv("VEXA_FATAL_LOG", (dir.path / "fatal").c_str(), 1);
  Process p(dir.path, {"conf.yaml"});
  // The server must end by itself with status 1; -1 here would mean it was still running after 15
  // seconds.
  EXPECT_EQ(p.Wait(15s), 1);
  std::ifstream f(dir.path / "fatal" / "latest.log");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("publishtimeout invalid duration value: 10 please add unit"), std::string::npos) << ss.str();
  unsetenv("VEXA_FATAL_LOG");
}

// Asking for help exits with 0 and wrong usage with 2, but both must print the same usage text on
// standard output.
TEST(MediaServerTest, HelpDescribesTheCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"--help", {"--help"}, 0},
      {"-h", {"-h"}, 0},
      {"too many arguments", {"a.yaml", "b.yaml"}, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const fs::path out = dir.path / "stdout.txt";
    // Declared after dir, so the child is gone before the directory's own destructor runs.
    Process p(dir.path, c.args, out);
    EXPECT_EQ(p.Wait(30s), c.status);  // generous: a loaded machine starts an ASan build slowly
    // Read only after Wait(), when the child has ended and its output is complete.
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    EXPECT_EQ(text.rfind("usage: media-server [config.yaml]\n", 0), 0u) << text;
    for (const char* want : {"SIGINT or SIGTERM", "./media_server/config.yaml", "$VEXA_SETTING_DIR",
                             "./fatal/latest.log", "global.logoutput"}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
  }
}
