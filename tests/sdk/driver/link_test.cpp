/*
 * Tests the application's link to the platform from the first dial to shutdown, with the fixture's
 * real broker, platform and fake driver. Most tests serve the application, wait until the platform
 * sees the link, send a request and compare the reply. Others break the link, the configuration
 * service or the broker and count links, log lines and exit statuses. Timing is controlled by
 * replacing the sleep option, so long waits can be recorded or held without passing. Waiting for a
 * visible state before acting is what keeps the tests in step with the runtime's threads.
 */
#include "sdk/driver/app_fixture.h"

#include <csignal>

using namespace sdktest;
using testsupport::WaitUntil;
using Json2 = tools::platform::Json;

TEST_F(AppTest, EveryActionGetsItsReply) {
  auto a = Make();
  Serve(a);
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected(); }));
  // Waiting for this start fixes it as calls[0], and no start from that task can slip in among the
  // requests below and pick up an answer meant for them.
  ASSERT_TRUE(WaitUntil([&] { return driver.Count("start") == 1; }));  // the start-up task
  struct Case {
    const char* name;
    Json2 request;
    // What the fake driver is set to return before the request is sent; code and result are then
    // what the platform must receive.
    engine::util::Result<sdk::driver::Json> answer;
    int code;
    Json2 result;
  };
  using engine::util::Error;
  // A null answer is replaced by a success message for run, batchRun and writeTag, but debug
  // passes the null on as its result. A driver error becomes code 400 with the error text as its
  // message.
  std::vector<Case> cases = {
      {"run without value", {{"action", "run"}, {"data", {{"nodeId", "n1"}, {"serialNo", "s1"}, {"command", {{"preset", 1}}}}}},
       Json(), 200, {{"message", "指令写入成功"}}},
      {"run with value", {{"action", "run"}, {"data", {{"nodeId", "n1"}}}}, Json{{"ok", 1}}, 200, {{"ok", 1}}},
      {"run fails", {{"action", "run"}, {"data", {{"nodeId", "n1"}}}}, Error("设备离线"), 400, {{"message", "设备离线"}}},
      {"batchRun", {{"action", "batchRun"}, {"data", {{"nodeIds", {"a", "b"}}}}}, Json(), 200, {{"message", "指令写入成功"}}},
      {"writeTag", {{"action", "writeTag"}, {"data", {{"nodeId", "n2"}}}}, Json(), 200, {{"message", "数据点写入成功"}}},
      {"debug", {{"action", "debug"}, {"data", "ping"}}, Json("pong"), 200, "pong"},
      {"debug without value", {{"action", "debug"}, {"data", "ping"}}, Json(), 200, nullptr},
      {"debug not a text", {{"action", "debug"}, {"data", 5}}, Json(), 400, {{"message", "数据非字符串"}}},
      {"schema", {{"action", "schema"}}, Json(), 200, R"({"type":"object"})"},
      {"schema fails", {{"action", "schema"}}, Error("no schema"), 400, {{"message", "no schema"}}},
      {"start", {{"action", "start"}}, Json(), 200, {{"message", "驱动启动成功"}}},
      {"start fails", {{"action", "start"}}, Error("bad config"), 400, {{"message", "bad config"}}},
      {"reload", {{"action", "reload"}}, Json(), 200, {{"message", "驱动重启成功"}}},
      {"action case matters", {{"action", "Run"}}, Json(), 400, {{"message", "未找到执行动作"}}},
      {"no action", {{"data", 1}}, Json(), 400, {{"message", "未找到执行动作"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.Answer(c.answer);
    // Each case has its own id, so a late reply to an earlier request could not pass for this one.
    c.request["requestId"] = std::string("id-") + c.name;
    auto reply = Ask(c.request);
    // Compares the dumped texts, which works because the JSON objects keep their keys sorted,
    // whatever order they were built in.
    EXPECT_EQ(reply.dump(), (Json2{{"requestId", std::string("id-") + c.name},
                                   {"data", {{"code", c.code}, {"result", c.result}}}})
                                .dump());
  }
  auto calls = driver.Calls();
  // Index 0 is the start-up task's start, so index 1 is the first case and shows that all three
  // parts of the command reached the driver.
  EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"run", R"(n1|s1|{"preset":1})"}));
  EXPECT_EQ(driver.Count("reload"), 1u);
  // Reload is the last call on record because the two cases after it have no known action and
  // never reach the driver.
  EXPECT_EQ(calls.back().second, R"([{"id":"model-1"}])");  // the configuration fetched for reload
}

TEST_F(AppTest, BadCommandsAndConfigFailuresAreAnswered) {
  auto a = Make();
  Serve(a);
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected(); }));
  struct Case {
    const char* name;
    Json2 request;
    const char* prefix;
  } cases[] = {
      {"run data not a command", {{"action", "run"}, {"data", "abc"}}, "指令转换错误,"},
      {"run nodeId not a text", {{"action", "run"}, {"data", {{"nodeId", 5}}}}, "指令转换错误,"},
      {"batchRun nodeIds not a list", {{"action", "batchRun"}, {"data", {{"nodeIds", "a"}}}}, "指令转换错误,"},
      {"writeTag data not a command", {{"action", "writeTag"}, {"data", {1, 2}}}, "数据点转换错误,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Ask(c.request);
    EXPECT_EQ(reply["data"]["code"], 400);
    // Only the beginning is fixed, since the remainder is the text of the conversion error.
    EXPECT_EQ(reply["data"]["result"]["message"].get<std::string>().rfind(c.prefix, 0), 0u) << reply.dump();
  }
  // The configuration is fetched anew for each start request, so changing the service now affects
  // the next request although the driver has already been started.
  platform.SetDriverConfig("gone", 500);
  auto reply = Ask({{"action", "start"}});
  EXPECT_EQ(reply["data"].dump(), R"({"code":400,"result":{"message":"查询配置错误,请求状态:500,响应:gone"}})");
}

TEST_F(AppTest, BadMessagesEndTheLoopAndTheLinkIsDialledAgain) {
  auto a = Make();
  Serve(a);
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected(); }));
  // The last one nests deep enough to overflow the stack of a recursive copy.
  const std::string deep = R"({"action":"run","data":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The cases are broken JSON, an id of the wrong kind, a message that is not an object, and
  // 200000 nested brackets. All of them must end the same way, with a fresh link and not a crash.
  const std::string bad[] = {"{not json", R"({"requestId":5,"action":"run"})", "[1,2]", deep};
  size_t links = 1;
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    ASSERT_TRUE(platform.SendRaw(text));
    // Every bad message costs exactly one link: after the first text the platform has seen 2,
    // after the fourth 5. The warning count of 4 below matches this.
    ++links;
    // Both conditions are needed: the count alone could be reached by a link that is already gone,
    // and Connected alone could still mean the old one.
    ASSERT_TRUE(WaitUntil([&] { return platform.Links().size() == links && platform.Connected(); }));
    auto reply = Ask({{"action", "run"}, {"data", {{"nodeId", "n"}}}});
    EXPECT_EQ(reply["data"]["code"], 200);
  }
  EXPECT_EQ(cap.Count("WARN 读数据错误: "), 4u) << cap.Text();
  EXPECT_FALSE(cap.Has("尝试重新连接"));  // the redial succeeded at once
  EXPECT_EQ(platform.LinksReplacedWhileOpen(), 0);  // each old link closed before the next
}

TEST_F(AppTest, LinkCarriesTheConnectionInfo) {
  auto a = Make();
  Serve(a);
  ASSERT_TRUE(WaitUntil([&] { return platform.Links().size() == 1; }));
  // A UUID in text form has 36 characters, 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a->ServiceId().size(), 36u);
  // The service id differs from run to run, so the expected text takes it from the application.
  // This ties the id sent on the link to the one the application reports.
  EXPECT_EQ(platform.Links()[0].dump(),
            R"({"distributed":"no","driverId":"drv-1","driverName":"测试驱动","projectId":"proj-1","serviceId":")" +
                a->ServiceId() + R"("})");
  EXPECT_TRUE(cap.Has("INFO 项目ID: proj-1"));
}

TEST_F(AppTest, DialFailuresWaitTenSecondsFiveTimesThenSixty) {
  auto o = Opts();
  // Restores second-long waits in place of the fixture's short ones, so the two retry delays are
  // easy to tell from all other waits. No real time passes, because the sleep below is replaced.
  o.retry = std::chrono::seconds(10);
  o.retry_long = std::chrono::seconds(60);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> delays;
  // Records the delays instead of waiting; after eight the task is held until it is cancelled.
  o.sleep = [&](engine::util::Context ctx, std::chrono::steady_clock::duration d) -> boost::asio::awaitable<bool> {
    // The count is copied out under the lock, which is released before the co_await below; a mutex
    // must not stay locked while the coroutine is suspended.
    size_t n;
    {
      std::lock_guard lk(mu);
      if (d >= std::chrono::seconds(10)) delays.push_back(d);
      n = delays.size();
    }
    // Shorter waits, such as the start-up poll, are held as well. Returning from them at once
    // would make their loop spin.
    if (n >= 8 || d < std::chrono::seconds(10)) co_return !(co_await ctx.Wait());
    co_return true;
  };
  o.startup_poll = std::chrono::milliseconds(1);  // held at once: the link never comes up
  // A free port has no listener, so every dial is refused at once.
  auto a = Make({{"port", std::to_string(testsupport::FreePort())}}, o);
  Serve(a);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return delays.size() >= 8;
  }));
  using std::chrono::seconds;
  std::vector<std::chrono::steady_clock::duration> want = {seconds(10), seconds(10), seconds(10), seconds(10),
                                                            seconds(10), seconds(60), seconds(60), seconds(60)};
  std::lock_guard lk(mu);
  // Eight delays are enough to show the change: five of ten seconds, then sixty that stays at
  // sixty.
  EXPECT_EQ(delays, want);
  EXPECT_TRUE(cap.Has("ERROR 尝试重新连接WebSocket第 6 次失败,dial tcp 127.0.0.1:")) << cap.Text();
}

TEST_F(AppTest, EmptyConfigNeverStartsTheDriverButAStartRequestDoes) {
  platform.SetDriverConfig("[]");
  auto a = Make();
  Serve(a);
  // Two warnings show that the start-up task asked again after the first empty answer and did not
  // give up.
  ASSERT_TRUE(WaitUntil([&] { return cap.Count("WARN 查询配置为空") >= 2; }));
  EXPECT_EQ(driver.Count("start"), 0u);
  auto reply = Ask({{"action", "start"}});
  EXPECT_EQ(reply["data"]["code"], 200);
  // The start request also finishes the start-up task, which would otherwise go on polling. The
  // count of one below shows that it did not start the driver a second time.
  ASSERT_TRUE(WaitUntil([&] { return a->StartupDone(); }));
  EXPECT_EQ(driver.Count("start"), 1u);
  // An explicit request passes even the empty list to the driver; only the start-up task insists
  // on a non-empty configuration.
  EXPECT_EQ(driver.Calls()[0].second, "[]");
}

TEST_F(AppTest, StartRequestBeforeTheFirstFetchKeepsTheStartupTaskFromStartingAgain) {
  platform.SetDriverConfig("down", 503);
  auto o = Opts();
  auto held = engine::util::Event::Create();
  std::atomic<int> retries{0};
  // Holds the start-up task in its wait after a failed fetch, so that the request can overtake it
  // at a known point. Other waits are passed on unchanged. The fixture's dial retry is also 20 ms
  // and would be caught too, so the test relies on the link coming up at the first attempt.
  o.sleep = [&, held](engine::util::Context ctx, std::chrono::steady_clock::duration d) -> boost::asio::awaitable<bool> {
    if (d == o.config_retry) {
      ++retries;
      co_await held->Wait();
      // Once released, the wait reports success unless the application was stopped meanwhile.
      co_return !ctx.Done();
    }
    co_return co_await ctx.Sleep(d);
  };
  auto a = Make({}, o);
  Serve(a);
  ASSERT_TRUE(WaitUntil([&] { return retries == 1; }));
  EXPECT_TRUE(cap.Has("ERROR 查询配置错误,请求状态:503,响应:down"));
  // The order matters: the configuration is repaired and the driver started by request while the
  // task is still held. When released, the task could now fetch a usable configuration, so only
  // its knowledge of the earlier start keeps the count at 1.
  platform.SetDriverConfig(R"([{"id":"m"}])");
  EXPECT_EQ(Ask({{"action", "start"}})["data"]["code"], 200);
  held->Set();
  ASSERT_TRUE(WaitUntil([&] { return a->StartupDone(); }));
  EXPECT_EQ(driver.Count("start"), 1u);
}

TEST_F(AppTest, StopCallsTheDriverClosesTheLinksAndStopsHandlers) {
  // Both handlers write to the same list through the reference, which makes their relative order
  // visible.
  struct Order : Handler {
    Order(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void Start() override { log.push_back("start " + name); }
    void Stop() override { log.push_back("stop " + name); }
    std::vector<std::string>& log;
    std::string name;
  };
  std::vector<std::string> order;
  Order h1(order, "h1"), h2(order, "h2");
  auto a = Make();
  Serve(a, {&h1, &h2});
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected(); }));
  // An error from the driver's stop must only be logged; the links and handlers still have to be
  // shut down after it.
  driver.Answer(engine::util::Error("still busy"));
  // Returns only when Serve has finished, so order can be read without a lock and the handlers
  // outlive their use.
  StopServing("terminated");
  // Handlers are stopped in the order they were started, not in reverse.
  EXPECT_EQ(order, (std::vector<std::string>{"start h1", "start h2", "stop h1", "stop h2"}));
  EXPECT_EQ(driver.Calls().back().first, "stop");
  EXPECT_TRUE(cap.Has("WARN 驱动停止,still busy"));
  EXPECT_TRUE(cap.Has("DEBUG 关闭服务,terminated"));
  // The platform learns of the close from its own side of the link, which may take a moment
  // longer.
  EXPECT_TRUE(WaitUntil([&] { return !platform.Connected(); }));
  EXPECT_EQ(platform.Links().size(), 1u);  // no redial after the stop
}

TEST_F(AppTest, TerminationSignalEndsStartWithStatusZero) {
  auto a = Make();
  // Start blocks until the application ends, so it gets its own thread and the test thread is free
  // to send the signal.
  std::thread serving([&] { a->Start(driver); });
  // SIGTERM would end the whole test binary if it came before the application handles it. A
  // connected link and a started driver show that serving is under way.
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected() && driver.Count("start") == 1; }));
  ::kill(::getpid(), SIGTERM);
  serving.join();
  EXPECT_EQ(exit_status, 0);
  EXPECT_TRUE(cap.Has("DEBUG 关闭服务,terminated"));
  EXPECT_EQ(driver.Calls().back().first, "stop");
}

TEST_F(AppTest, StartEndsWithStatusOneWhenServingFailedByException) {
  auto a = Make();
  // The exception arises during shutdown, after a normal SIGTERM, so the status has to reflect how
  // serving ended and not merely that a signal arrived.
  driver.ThrowOn("stop");
  std::thread serving([&] { a->Start(driver); });
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected() && driver.Count("start") == 1; }));
  ::kill(::getpid(), SIGTERM);
  serving.join();
  EXPECT_EQ(exit_status, 1);
}

TEST_F(AppTest, CreateFailuresCarryTheirLogText) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    const char* prefix;
  } cases[] = {
      {"no id", {{"driver.id", ""}}, "驱动id或name不能为空"},
      {"no name", {{"driver.name", ""}}, "驱动id或name不能为空"},
      {"mqtt down", {{"mqtt.port", std::to_string(testsupport::FreePort())}}, "连接mqtt错误,消息队列连接错误,"},
      {"rabbit down",
       {{"driver.sendMethod", "rabbit"}, {"rabbit.host", "127.0.0.1"}, {"rabbit.port", std::to_string(testsupport::FreePort())}},
       "连接rabbit错误,创建Amqp连接错误,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the settings directly and not Make, which would record the expected failure as a test
    // failure.
    auto s = BaseSettings();
    for (auto& [k, v] : c.overrides) s[k] = v;
    auto a = app::Create(Settings::FromMap(s), Opts());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text().rfind(c.prefix, 0), 0u) << a.error().text();
    // The process form logs it as fatal and exits with status 1.
    exit_status = -1;
    // The exit option only records the status, so NewApp comes back here where a real process
    // would have ended. The status is reset for every case, since the one before has left it at 1.
    NewApp(Settings::FromMap(s), Opts());
    EXPECT_EQ(exit_status, 1);
    EXPECT_TRUE(cap.Has(std::string("FATAL ") + c.prefix));
  }
  // An empty project is no failure, unlike an empty driver id or name: it falls back to "default".
  auto a = Make({{"project", ""}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ProjectId(), "default");
}

TEST_F(AppTest, LostBrokerEndsTheProcessWithStatusOne) {
  auto a = Make();
  Serve(a);
  broker.Stop();
  // Losing the broker after a successful start asks for exit through the same option as a failed
  // start, so the recorded status is all there is to wait for.
  ASSERT_TRUE(WaitUntil([&] { return exit_status == 1; }));
  EXPECT_TRUE(cap.Has("FATAL 消息队列连接错误,"));
}

TEST_F(AppTest, DriverExceptionIsAnsweredAndTheLinkStays) {
  auto a = Make();
  Serve(a);
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected(); }));
  driver.ThrowOn("run");
  // The text "up" cannot be read as an int, so the JSON library throws inside the driver's
  // coroutine. Its message has to come back in a normal 400 reply.
  auto reply = Ask({{"action", "run"}, {"data", {{"nodeId", "n1"}, {"command", {{"preset", "up"}}}}}});
  EXPECT_EQ(reply["data"]["code"], 400);
  EXPECT_NE(reply["data"]["result"]["message"].get<std::string>().find("type must be number"), std::string::npos)
      << reply.dump();
  driver.ThrowOn("");
  reply = Ask({{"action", "run"}, {"data", {{"nodeId", "n1"}}}});
  EXPECT_EQ(reply["data"]["code"], 200);
  // Still the first link: the exception was confined to its request and caused no redial.
  EXPECT_EQ(platform.Links().size(), 1u);
}

namespace {
// A coroutine with by-value parameters, which are kept in its own frame. The lambda that calls it
// is no coroutine and only returns the awaitable, so nothing here depends on the lambda's captures
// after it has returned.
boost::asio::awaitable<bool> CountedSleep(std::shared_ptr<std::atomic<int>> n, engine::util::Context ctx,
                                         std::chrono::steady_clock::duration d) {
  // The counter is null for waits that are not the dial retry; those sleep uncounted.
  if (n) ++*n;
  co_return co_await ctx.Sleep(d);
}
}  // namespace

TEST_F(AppTest, ALinkDroppedAtOnceIsRedialledAfterTheDelay) {
  auto o = Opts();
  o.retry = std::chrono::milliseconds(33);  // told apart from the other waits by its length
  auto retries = std::make_shared<std::atomic<int>>(0);
  // The delay is captured by value, so comparing it with d needs nothing from the test's local
  // options.
  o.sleep = [retries, retry = o.retry](engine::util::Context ctx,
                                       std::chrono::steady_clock::duration d) -> boost::asio::awaitable<bool> {
    return CountedSleep(d == retry ? retries : nullptr, ctx, d);
  };
  auto a = Make({}, o);
  Serve(a);
  // Each round waits for the next link to be up before dropping it, so the three drops hit links
  // 1, 2 and 3 and the fourth is left alone.
  for (size_t links = 1; links <= 3; ++links) {
    SCOPED_TRACE(links);
    ASSERT_TRUE(WaitUntil([&] { return platform.Links().size() == links && platform.Connected(); }));
    platform.DropLink();
  }
  ASSERT_TRUE(WaitUntil([&] { return platform.Links().size() == 4; }));
  // Three drops need at least three delayed redials. A link that came up and was lost at once must
  // not be replaced without a pause, or the application would hammer the platform.
  EXPECT_GE(retries->load(), 3);
  EXPECT_TRUE(cap.Has("WARN 读数据错误: ")) << cap.Text();
}
