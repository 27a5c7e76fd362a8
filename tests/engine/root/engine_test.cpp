#include "engine/common/track.h"
#include "engine/config/codec.h"
#include "engine/engine.h"
#include "engine/lang/lang.h"
#include "engine/util/bytes_pool.h"
#include "engine/util/rtp_reorder.h"
#include "engine/util/task.h"
#include "support/engine_log_capture.h"
#include "support/engine_on_runtime.h"
#include "support/http_client.h"
#include "support/pool_size_guard.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <atomic>
#include <thread>

using namespace engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace test {
// Named like the real plugin, so its prefix is /gb28181.
struct GB28181Config : PluginConfig {
  config::Publish Publish;
  int Port = 0;
  std::string Password;
  // Guards events, seenPath and slow, which the engine's threads and the test's thread both use.
  std::mutex mu;
  std::vector<std::string> events;
  std::string seenPath;
  std::chrono::milliseconds slow{0};

  GB28181Config() = default;
  GB28181Config(const GB28181Config& o) : Publish(o.Publish), Port(o.Port), Password(o.Password) {}
  GB28181Config& operator=(const GB28181Config& o) {
    Publish = o.Publish;
    Port = o.Port;
    Password = o.Password;
    std::lock_guard lk(mu);
    events.clear();
    seenPath.clear();
    slow = {};
    return *this;
  }
  template <class V>
  void visit(V& v) {
    v("Publish", Publish);
    v("Port", Port, {.def = "5060", .desc = "端口"});
    v("Password", Password, {.desc = "密码", .secret = true});
  }
  // How long the plugin takes to start (its first event); kept across runs, unlike the record.
  static inline std::atomic<int> startMs{0};
  void OnEvent(const Event& e) override {
    if (e.String() == "FirstConfig" && startMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(startMs.load()));
    std::lock_guard lk(mu);
    events.push_back(e.String());
    if (slow.count()) std::this_thread::sleep_for(slow);
  }
  std::vector<API> APIs() override { return {MakeAPI("API_list", this, &GB28181Config::API_list)}; }
  asio::awaitable<void> API_list(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lk(mu);
      seenPath = r.Path;
    }
    w.Write("list");
    co_return;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
};

struct OtherConfig : PluginConfig {
  int Level = 0;
  std::vector<std::string> seen;
  template <class V>
  void visit(V& v) {
    v("Level", Level, {.def = "3"});
  }
  void OnEvent(const Event& e) override { seen.push_back(e.String()); }
  std::vector<API> APIs() override { return {MakeAPI("API_ping", this, &OtherConfig::API_ping)}; }
  asio::awaitable<void> API_ping(http::ResponseWriter& w, http::Request&) {
    w.Write("pong");
    co_return;
  }
};
}  // namespace test

namespace {
// The installed plugins point into these objects, not at copies, so they must outlive every
// engine; static storage gives them that.
test::GB28181Config gb;
test::OtherConfig other;
Plugin* gbPlugin = nullptr;

// The engine for one test, CORS on and an HTTPS listener too, in a settings directory of its own.
struct EngineRun : testsupport::EngineOnRuntime {
  // The yaml is appended inside the global section: lines indented by two spaces continue global,
  // and an unindented line such as gb28181: starts a section of its own. Without the indent a
  // global switch would end up as a top-level key.
  explicit EngineRun(const std::string& yaml)
      : EngineOnRuntime("global:\n  http:\n    cors: true\n" + yaml, "engine-test", WithTls()) {}
  fs::path Dir() const { return dir; }
  static testsupport::EngineOptions WithTls() {
    testsupport::EngineOptions o;
    o.tls = true;
    return o;
  }
};

}  // namespace

class EngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second InstallPlugin for the same type returns null, so a repeated run of the suite must
    // not overwrite gbPlugin.
    if (!gbPlugin) {
      gbPlugin = InstallPlugin(gb);
      InstallPlugin(other);
    }
  }
};

TEST_F(EngineTest, InstallNamesPluginsAfterTheirTypeAndRefusesDuplicates) {
  ASSERT_NE(gbPlugin, nullptr);
  EXPECT_EQ(gbPlugin->Name, "GB28181");
  EXPECT_EQ(gbPlugin->Publish, &gb.Publish);
  // GB28181Config declares no HTTP settings of its own, so this pointer stays null, while Publish
  // points into gb itself.
  EXPECT_EQ(gbPlugin->HTTP, nullptr);
  EXPECT_EQ(FindPlugin("Other")->Config, &other);
  EXPECT_EQ(gb.Port, 5060) << "tag defaults applied at installation";
  test::GB28181Config again;
  EXPECT_EQ(InstallPlugin(again), nullptr);
  EXPECT_EQ(PluginList().size(), 2u);
}

TEST_F(EngineTest, PluginApiIsServedUnderItsPrefixWithThePrefixStripped) {
  EngineRun run("");
  ASSERT_TRUE(run.up);
  auto r = testsupport::Fetch("GET", run.port, "/gb28181/api/list?x=1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "list");
  {
    std::lock_guard lk(gb.mu);
    // Both the prefix /gb28181 and the query ?x=1 are gone from the path the handler gets.
    EXPECT_EQ(gb.seenPath, "/api/list");
  }
  auto root = testsupport::Fetch("GET", run.port, "/");
  ASSERT_TRUE(root.has_value());
  EXPECT_NE(root->body.find("Plugin GB28181 Version:"), std::string::npos);
  EXPECT_NE(root->body.find("/gb28181/api/list\n"), std::string::npos);
  EXPECT_NE(root->body.find("/api/summary\n"), std::string::npos);
  // Plugins get FirstConfig, then the engine's settings, in that order.
  auto ev = gb.Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], "FirstConfig");
  EXPECT_EQ(ev[1], "GlobalConfig");
}

// The engine answers before its plugins have started; the test engine is handed over only once
// they have, so a test's first request to a plugin's route reaches it even when an earlier plugin
// is slow to start.
TEST_F(EngineTest, TestEngineStartsOnceEveryPluginRouteIsServed) {
  test::GB28181Config::startMs = 1000;
  EngineRun run("");
  test::GB28181Config::startMs = 0;
  ASSERT_TRUE(run.up);
  auto r = testsupport::Fetch("GET", run.port, "/other/api/ping");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "pong");
}

TEST_F(EngineTest, EnvironmentSwitchDisablesAPlugin) {
  // Has to be set before the engine starts, and is removed only after the inner block has ended
  // that engine, so that later tests find the plugin enabled.
  setenv("GB28181_ENABLE", "false", 1);
  testsupport::EngineLogCapture lines;
  {
    EngineRun run("");
    ASSERT_TRUE(run.up);
    EXPECT_TRUE(gbPlugin->Disabled);
    EXPECT_FALSE(FindPlugin("Other")->Disabled);
    EXPECT_TRUE(gb.Events().empty());
    auto r = testsupport::Fetch("GET", run.port, "/gb28181/api/list");
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->body, "list");
  }
  unsetenv("GB28181_ENABLE");
  EXPECT_EQ(lines.CountContaining("\"M\":\"被环境变量禁用\""), 1);
}

TEST_F(EngineTest, DisableAllLeavesOnlyExplicitlyEnabledPlugins) {
  EngineRun run("  disableall: true\ngb28181:\n  enable: true\n");
  ASSERT_TRUE(run.up);
  // The API answers before the plugins have read their settings.
  EXPECT_TRUE(testsupport::WaitUntil([] { return FindPlugin("Other")->Disabled; }, 10s));
  EXPECT_FALSE(gbPlugin->Disabled);
}

TEST_F(EngineTest, ModificationsWithinASecondAreSavedOnceAndUndoingDeletesTheFile) {
  testsupport::EngineLogCapture lines;
  EngineRun run("gb28181:\n  port: 6000\n");
  ASSERT_TRUE(run.up);
  fs::path file = run.Dir() / "gb28181.yaml";
  // A failed ASSERT_TRUE leaves only this lambda, not the test.
  auto post = [&](const char* body) {
    auto r = testsupport::Fetch("POST", run.port, "/api/modifyconfig?name=GB28181&yaml=1", body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  };
  post("port: 7000\npassword: pw1\n");
  // Both posts fall within the save delay, so a single write carries the later port.
  post("port: 7001\npassword: pw1\n");
  EXPECT_EQ(gb.Port, 7001);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return lines.CountContaining("config saved") == 1; }, 5s));
  std::ifstream f(file);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "password: pw1\nport: 7001\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(lines.CountContaining("config saved"), 1);
  // The password shows masked, and sending the mask back keeps it.
  auto shown = testsupport::Fetch("GET", run.port, "/api/getconfig?name=GB28181");
  ASSERT_TRUE(shown.has_value());
  EXPECT_NE(shown->body.find("\"password\":\"******\""), std::string::npos) << shown->body;
  // 6000 is what the settings text already says, so the port stops being a modification and only
  // the password is left. The next post empties that too, nothing is left to save, and the file
  // goes.
  post("port: 6000\npassword: \"******\"\n");
  EXPECT_EQ(gb.Password, "pw1");
  post("port: 6000\npassword: \"\"\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !fs::exists(file); }, 5s));
  EXPECT_EQ(gb.Port, 6000);
}

TEST_F(EngineTest, BadValuesFromTheApiAreRefusedNotFatal) {
  EngineRun run("");
  ASSERT_TRUE(run.up);
  // Nesting that once overflowed the stack, aliases that expanded a billion-fold, and a body
  // far larger than a route that reads none takes.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The list a holds 10 scalars, b names a ten times and so stands for 100, and so on up to j with
  // 10^10, all from a few hundred bytes of text.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *" : "*") + std::string(1, char(c - 1));
    laughs += "]\n";
  }
  std::string big(100 * 1024, 'a');
  struct Case {
    const char* target;
    const char* body;
    int status;
  } cases[] = {
      {"/api/modifyconfig?name=GB28181", "{\"publish\":{\"publishtimeout\":10}}", 400},
      {"/api/modifyconfig?name=GB28181", "{not json", 400},
      {"/api/modifyconfig?name=Nope", "{}", 404},
      {"/api/getconfig?name=Nope", "", 404},
      {"/api/updateconfig?name=GB28181", "{\"port\":5070}", 200},
      {"/api/modifyconfig?name=GB28181", deep.c_str(), 400},
      {"/api/modifyconfig?name=GB28181&yaml=1", laughs.c_str(), 400},
      {"/api/getconfig?name=GB28181", big.c_str(), 413},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = testsupport::Fetch(c.body[0] ? "POST" : "GET", run.port, c.target, c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // The requests after the accepted update are refused, so none of them may add a later event.
  EXPECT_EQ(gb.Events().back(), "UpdateConfig");
}

TEST_F(EngineTest, UndecodableSettingsFileStartsThePluginWithoutModifications) {
  // Must match the directory EngineRun makes from the name engine-test and the process ID, so that
  // the engine finds the broken file already there.
  auto dir = fs::temp_directory_path() / ("engine-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "gb28181.yaml") << "port: [unclosed\n";
  EngineRun run("");
  ASSERT_TRUE(run.up);
  EXPECT_FALSE(gbPlugin->Disabled);
  EXPECT_EQ(gb.Port, 5060);
}

TEST_F(EngineTest, LoggerTranslatesWhenTheLanguageIsChinese) {
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {{"zh", R"({"L":"INFO","N":"engine","M":"等待发布者发布","剩余":1})"},
               {"en", R"({"L":"INFO","N":"engine","M":"wait publisher","remains":1})"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EngineRun run(std::string("  loglang: ") + c.lang + "\n");
    ASSERT_TRUE(run.up);
    testsupport::EngineLogCapture lines;
    log::LocaleLogger().Named("engine").Info("wait publisher", {log::Int("remains", 1)});
    auto got = lines.Lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
  // The number of entries in the Chinese table; a translation added or removed changes it.
  EXPECT_EQ(lang::Get("zh")->size(), 72u);
}

TEST_F(EngineTest, LevelTraceWritesDebugAndInfoDropsIt) {
  // At trace both messages count, because a trace line is written with the level DEBUG; at info
  // neither passes.
  for (auto [level, want] : {std::pair{"trace", 2}, std::pair{"info", 0}}) {
    SCOPED_TRACE(level);
    EngineRun run(std::string("  loglevel: ") + level + "\n");
    ASSERT_TRUE(run.up);
    testsupport::EngineLogCapture lines;
    auto l = log::LocaleLogger();
    l.Debug("d");
    if (log::TraceOn()) l.Trace("t");
    EXPECT_EQ(lines.CountContaining("\"L\":\"DEBUG\""), want);
  }
}

TEST_F(EngineTest, BusEventsReachPluginsAndSlowHandlersAreReported) {
  testsupport::EngineLogCapture lines;
  EngineRun run("");
  ASSERT_TRUE(run.up);
  {
    std::lock_guard lk(gb.mu);
    // Set after start-up, since an assignment to gb would clear the delay again.
    gb.slow = 150ms;
  }
  std::promise<bool> sent;
  // The lambda captures nothing and takes the promise as a parameter: the closure is a temporary
  // that may be gone while the coroutine still runs, whereas the reference leads to sent, which
  // lives until get() has returned.
  util::SpawnDetached(util::Runtime::Shared().executor(), [](std::promise<bool>& p) -> asio::awaitable<void> {
    auto e = std::make_shared<InvitePublish>();
    e->Target = "live/a";
    p.set_value(co_await PostEvent(e));
  }(sent));
  EXPECT_TRUE(sent.get_future().get());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return lines.CountContaining("事件处理耗时过长") >= 2; }, 5s));
  EXPECT_EQ(gb.Events().back(), "InvitePublish");
  EXPECT_EQ(lines.CountContaining("\"N\":\"GB28181\",\"M\":\"事件处理耗时过长\",\"event\":\"InvitePublish\""), 1);
}

TEST_F(EngineTest, ConfigTextThatIsNotYamlIsReportedAndReturned) {
  EngineRun run("gb28181: [\n");
  ASSERT_TRUE(run.up);
  EXPECT_FALSE(run.Stop().ok());
}

// The engine's switches reach what they name: the length of reorder windows made from then on,
// the views tracks build for each frame, how many blocks a byte pool keeps.
TEST_F(EngineTest, EngineSwitchesReachReorderWindowsTracksAndPools) {
  struct Case {
    const char* name;
    std::string yaml;
    uint16_t window;
    bool avcc, rtp;
    int pool;
  };
  // The defaults last: they are what the other tests run with.
  const Case cases[] = {
      {"set", "  rtpreorderbufferlen: 7\n  enableavcc: false\n  enablertp: false\n  poolsize: 3\n", 7, false, false, 3},
      {"defaults", "", 50, true, true, 0},
  };
  // The engine's default pool size differs from the process's: later tests get theirs back.
  testsupport::PoolSizeGuard pool_size(util::PoolSize.load());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun run(c.yaml);
    ASSERT_TRUE(run.up);
    // With a window of 7, packet 17 still fits after 10 and is parked, so LastSeq() stays 10;
    // packet 18 is one too far, and the window moves on, so LastSeq() becomes 11. At the default
    // of 50 the same happens at 60 and 61.
    util::RTPReorder<int> parks;
    parks.Push(10, 10);
    EXPECT_EQ(parks.Push(uint16_t(10 + c.window), 1), std::nullopt);
    EXPECT_EQ(parks.LastSeq(), 10) << "the last slot of the window";
    util::RTPReorder<int> moves;
    moves.Push(10, 10);
    EXPECT_EQ(moves.Push(uint16_t(11 + c.window), 1), std::nullopt);
    EXPECT_EQ(moves.LastSeq(), 11) << "one beyond the window moves it";
    EXPECT_EQ(common::EnableAVCC.load(), c.avcc);
    EXPECT_EQ(common::EnableRTP.load(), c.rtp);
    EXPECT_EQ(util::PoolSize.load(), c.pool);
  }
}

// Two modifications of different keys both survive a restart: each merges into what was saved.
TEST_F(EngineTest, ModificationsMergeAndSurviveARestart) {
  auto post = [](uint16_t port, const char* body) {
    auto r = testsupport::Fetch("POST", port, "/api/modifyconfig?name=GB28181&yaml=1", body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  };
  EngineRun run("gb28181:\n  port: 6000\n");
  ASSERT_TRUE(run.up);
  post(run.port, "port: 7000\n");
  post(run.port, "password: pw1\n");
  EXPECT_EQ(gb.Port, 7000);
  fs::path file = run.Dir() / "gb28181.yaml";
  // A file that isn't there yet reads as an empty string, so polling can begin before the first
  // save.
  auto saved = [&] {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return saved() == "password: pw1\nport: 7000\n"; }, 10s)) << saved();
  run.Stop();
  // Both engines use the same gb, so its values are wiped between them; the settings text again
  // says 6000, and 7000 can then come only from the saved file.
  gb.Port = 0;
  gb.Password.clear();
  EngineRun again("gb28181:\n  port: 6000\n");
  ASSERT_TRUE(again.up);
  // The API answers before the plugins have read their settings.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return gb.Port == 7000; }, 10s)) << gb.Port;
  EXPECT_EQ(gb.Password, "pw1");
}

// A settings directory that exists already keeps its mode (here a shared one, sticky bit on).
TEST_F(EngineTest, ExistingSettingsDirectoryKeepsItsMode) {
  auto dir = fs::temp_directory_path() / ("engine-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto shared = fs::perms::all | fs::perms::sticky_bit;
  fs::permissions(dir, shared, fs::perm_options::replace);
  EngineRun run("");
  ASSERT_TRUE(run.up);
  // The constant mask covers the sticky bit, which perms::all leaves out, so the whole mode 1777
  // is compared.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, shared);
}

// A log output chosen through the API: an update switches to it at once, and the saved choice
// holds after a restart (it was read before the saved modifications were applied).
TEST_F(EngineTest, LogOutputChosenThroughTheApiTakesEffect) {
  const fs::path log = fs::temp_directory_path() / ("engine-test-output-" + std::to_string(getpid()) + ".log");
  // A leftover file would make the first wait succeed at once; a missing one counts as zero lines.
  fs::remove(log);
  auto lines = [&] {
    std::ifstream f(log);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) ++n;
    return n;
  };
  EngineRun run("");
  ASSERT_TRUE(run.up);
  auto r = testsupport::Fetch("POST", run.port, "/api/updateconfig?yaml=1", "logoutput: " + log.string() + "\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
  // The debounced save logs on the engine's logger.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return lines() > 0; }, 10s));
  // The first engine is stopped before counting, so that the lines added later come from the
  // second one.
  run.Stop();
  const int before = lines();
  EngineRun again("");
  ASSERT_TRUE(again.up);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return lines() > before; }, 10s)) << before;
  again.Stop();
  fs::remove(log);
}

// Saving settings leaves the process's umask alone (other threads create files meanwhile) and
// still gives the file owner-only access, also over an existing file with a wider mode.
TEST_F(EngineTest, SavedSettingsAreOwnerOnlyWithoutTouchingTheUmask) {
  // Sets a known mask, which the watcher below looks for as 0022 in Linux's /proc/self/status.
  const mode_t old = umask(022);
  EngineRun run("");
  ASSERT_TRUE(run.up);
  auto r = testsupport::Fetch("POST", run.port, "/api/modifyconfig?name=GB28181&yaml=1", "port: 7100\n");
  ASSERT_TRUE(r.has_value());
  const fs::path file = run.Dir() / "gb28181.yaml";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(file); }, 10s));
  // Widened to 0744, so a save that kept the existing file's mode would leave it readable by
  // others.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read, fs::perm_options::replace);
  std::atomic<bool> stop{false};
  std::atomic<int> changed{0};
  std::thread watch([&] {
    while (!stop) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("Umask:") && line.find("0022") == std::string::npos) ++changed;
      }
    }
  });
  // A returned error counts as true, so false is success. The many rounds give the watcher time to
  // catch even a brief change of the mask.
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(gbPlugin->WriteSettings());
  stop = true;
  // Joined before the old mask is restored, or the watcher could count that very change.
  watch.join();
  umask(old);
  EXPECT_EQ(changed.load(), 0);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
}
