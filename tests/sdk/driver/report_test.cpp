/*
 * Sends points, events, run logs and log lines through the driver application and compares what
 * reaches the broker with the exact text expected. A test that reads messages calls Subscribe()
 * before it sends, then waits for the topic in got, since a successful send doesn't mean that the
 * message has already come back. Refused input is judged by the error text and, where one is
 * named, by a warning in the captured log. Node updates take another path: they go out over REST
 * and are checked in the requests that platform recorded.
 */
#include "sdk/driver/app_fixture.h"

#include <regex>

using namespace sdktest;
using testsupport::WaitUntil;

namespace {

// Passing nullptr for either argument gives a JSON null, which is how the refusal cases build a
// field without a tag or without a value.
sdk::driver::Field F(Json tag, Json value) { return {std::move(tag), std::move(value)}; }

}  // namespace

TEST_F(AppTest, PointsArriveOnTheDataTopicWithTheExactJson) {
  Subscribe();
  auto a = Make();
  struct Case {
    const char* name;
    Point point;
    const char* want;
  };
  // A raw 2048 on the scale 0 to 4095 lies at 2048 / 4095 * 100 = 50.012 on the scale 0 to 100;
  // with fixed at 1 the message must carry a plain 50.
  Json worked = {{"id", "adc"}, {"tagValue", {{"minRaw", 0}, {"maxRaw", 4095}, {"minValue", 0}, {"maxValue", 100}}}, {"fixed", 1}};
  // In the third case 7.9 typed as integer is cut to 7, not rounded to 8; b is given as 1 and then
  // 2.5, and 2.5 stays; 120 is outside 0 to 100, so discard drops r. Field names come out sorted,
  // while the nested object keeps z before a. In the last case 1e300 doesn't fit 64 bits, so the
  // number passes unchanged although its type still says integer.
  std::vector<Case> cases = {
      {"state point", {"dev-1", {F({{"id", "state"}}, 1)}, 1700000000000, std::nullopt},
       R"({"id":"dev-1","fields":{"state":1},"time":1700000000000,"fieldTypes":null})"},
      {"worked example", {"dev-2", {F(worked, 2048)}, 5, std::nullopt},
       R"({"id":"dev-2","fields":{"adc":50},"time":5,"fieldTypes":null})"},
      {"text, integer type, later field wins, discard leaves out",
       {"dev-3",
        {F({{"id", "name"}}, "abc"), F({{"id", "count"}}, 7.9), F({{"id", "b"}}, 1), F({{"id", "b"}}, 2.5),
         F({{"id", "r"}, {"range", {{"minValue", 0}, {"maxValue", 100}, {"active", "discard"}}}}, 120),
         F({{"id", "obj"}}, Json{{"z", 1}, {"a", true}})},
        7,
        std::map<std::string, std::string>{{"count", "integer"}}},
       R"({"id":"dev-3","fields":{"b":2.5,"count":7,"name":"abc","obj":{"z":1,"a":true}},"time":7,"fieldTypes":{"count":"integer"}})"},
      {"integer type, too large for a 64-bit integer",
       {"dev-4", {F({{"id", "big"}}, 1e300)}, 8, std::map<std::string, std::string>{{"big", "integer"}}},
       R"({"id":"dev-4","fields":{"big":1e+300},"time":8,"fieldTypes":{"big":"integer"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = testsupport::Sync(a->WritePoints(c.point));
    ASSERT_FALSE(err) << err.text();
    // Each case has a device id of its own, so a message from an earlier case can't satisfy the
    // wait.
    std::string topic = "data/proj-1/" + c.point.ID;
    ASSERT_TRUE(WaitUntil([&] { return got.On(topic).has_value(); }));
    EXPECT_EQ(*got.On(topic), c.want);
    EXPECT_TRUE(cap.Has(std::string("DEBUG 保存数据,") + c.want));
  }
}

// A time of 0 stands for "not set". The stamp can't be known beforehand, so it is bracketed by two
// readings of the clock in milliseconds; both bounds are inclusive because all of it may happen
// within one millisecond.
TEST_F(AppTest, PointWithoutTimeIsStampedNow) {
  Subscribe();
  auto a = Make();
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(testsupport::Sync(a->WritePoints({"dev-t", {F({{"id", "state"}}, 0)}, 0, std::nullopt})));
  ASSERT_TRUE(WaitUntil([&] { return got.On("data/proj-1/dev-t").has_value(); }));
  auto sent = Json::parse(*got.On("data/proj-1/dev-t"));
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(sent["time"].get<int64_t>(), before);
  EXPECT_LE(sent["time"].get<int64_t>(), after);
}

TEST_F(AppTest, UnusablePointsAreRefused) {
  auto a = Make();
  // A null warning skips the look at the log; it doesn't demand that the log stays silent.
  struct Case {
    const char* name;
    Point point;
    const char* err;
    const char* warning;
  } cases[] = {
      {"no id", {"", {F({{"id", "s"}}, 1)}, 0, std::nullopt}, "数据有空值", nullptr},
      {"no fields", {"d", {}, 0, std::nullopt}, "数据有空值", nullptr},
      {"only field discarded",
       {"d", {F({{"id", "s"}, {"range", {{"minValue", 0}, {"maxValue", 100}, {"active", "discard"}}}}, 120)}, 0, std::nullopt},
       "数据点为空值", nullptr},
      {"field without value", {"d", {F({{"id", "s"}}, nullptr)}, 0, std::nullopt}, "数据点为空值", "WARN 资产 [d] 数据点为空"},
      {"field without tag", {"d", {F(nullptr, 1)}, 0, std::nullopt}, "数据点为空值", "WARN 资产 [d] 数据点为空"},
      {"tag with a fractional fixed", {"d", {F({{"id", "s"}, {"fixed", 1.5}}, 1)}, 0, std::nullopt}, "数据点为空值",
       "WARN 资产 [d] 数据点序列化tag结构体错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = testsupport::Sync(a->WritePoints(c.point));
    EXPECT_EQ(err.text(), c.err);
    if (c.warning) EXPECT_TRUE(cap.Has(c.warning)) << cap.Text();
  }
  // Either id being empty is enough to refuse an event, and both give the same text.
  EXPECT_EQ(testsupport::Sync(a->WriteEvent({"", "e", 0, nullptr})).text(), "资产或事件ID为空");
  EXPECT_EQ(testsupport::Sync(a->WriteEvent({"d", "", 0, nullptr})).text(), "资产或事件ID为空");
  EXPECT_EQ(testsupport::Sync(a->RunLog({"", "ok", 0, ""})).text(), "流水号为空");
}

TEST_F(AppTest, EventsRunLogsAndLogLinesGoToTheirTopics) {
  Subscribe();
  auto a = Make();
  ASSERT_FALSE(testsupport::Sync(a->WriteEvent({"dev-1", "overheat", 11, Json{{"t", 90}}})));
  ASSERT_FALSE(testsupport::Sync(a->RunLog({"sn-1", "success", 12, "done"})));
  a->LogDebug("u1", "d");
  a->LogInfo("u1", Json{{"k", 1}});
  a->LogWarn("u2", "w");
  a->LogError("u3", "e");
  // One event, one run log and four log lines make six messages. Waiting for the count first lets
  // the lookups below run without waits of their own.
  ASSERT_TRUE(WaitUntil([&] { return got.Items().size() >= 6; }));
  EXPECT_EQ(got.On("driverEvent/proj-1/dev-1"), R"({"id":"dev-1","eventId":"overheat","time":11,"data":{"t":90}})");
  EXPECT_EQ(got.On("driverRunLog/proj-1"), R"({"serialNo":"sn-1","status":"success","time":12,"desc":"done"})");
  // The time of a log line varies, so only its shape is matched; group 1 is the uid and group 2
  // the message. The raw string needs its own delimiter because the pattern itself contains a
  // parenthesis followed by a quote.
  std::regex line(R"re(\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","uid":"(\w+)","message":(.*)\})re");
  // The message is embedded as JSON: the text d arrives with quotes around it, an object arrives
  // as an object.
  struct Want {
    const char* topic;
    const char* uid;
    const char* message;
  } wants[] = {{"logs/proj-1/debug/u1", "u1", R"("d")"},
               {"logs/proj-1/info/u1", "u1", R"({"k":1})"},
               {"logs/proj-1/warn/u2", "u2", R"("w")"},
               {"logs/proj-1/error/u3", "u3", R"("e")"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.topic);
    auto body = got.On(w.topic);
    ASSERT_TRUE(body);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*body, m, line)) << *body;
    EXPECT_EQ(m[1], w.uid);
    EXPECT_EQ(m[2], w.message);
  }
}

TEST_F(AppTest, UpdateNodeStoresCustomMembersOverRest) {
  auto a = Make();
  // The members are given as b, a but expected as custom.a, custom.b: each name gets the prefix
  // and the body is sorted by name.
  auto err = testsupport::Sync(a->UpdateNode("dev-1", {{"b", "x"}, {"a", 1}}));
  ASSERT_FALSE(err) << err.text();
  // Other requests may have been recorded earlier, so only the last one is examined.
  auto recs = platform.Records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().method, "PATCH");
  EXPECT_EQ(recs.back().path, "/core/node/dev-1");
  EXPECT_EQ(recs.back().body, R"({"custom.a":1,"custom.b":"x"})");
  // The reply body ends in a newline, and the error text must come back without it.
  platform.SetReply("PATCH", "/core/node/dev-2", 404, "node not found\n");
  EXPECT_EQ(testsupport::Sync(a->UpdateNode("dev-2", {{"a", 1}})).text(), "node not found");
}
