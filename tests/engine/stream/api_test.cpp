// The engine's stream API: handlers called with a recording response writer.
#include "engine/engine.h"
#include "engine/pull_push.h"
#include "engine/summary.h"
#include "stream_test_util.h"
#include "support/recording_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace engine;
using namespace streamtest;
using testsupport::RecordingWriter;
using Json = nlohmann::json;

namespace {

http::Request Req(std::string target) {
  http::Request r;
  r.Method = "GET";
  r.SetTarget(std::move(target));
  return r;
}

using Handler = asio::awaitable<void> (GlobalConfig::*)(http::ResponseWriter&, http::Request&);

// Status and body of one call.
asio::awaitable<std::pair<int, std::string>> Call(Handler h, std::string target) {
  RecordingWriter w;
  http::Request r = Req(std::move(target));
  // Both w and r live in this coroutine's frame, so the handler can refer to them until it has
  // finished.
  co_await (EngineConfig().*h)(w, r);
  co_return std::make_pair(w.status, w.body);
}

// The fakes need no peer: the test enters them in the lists itself and starts neither.
class FakePuller : public Puller {
 public:
  asio::awaitable<util::Error> Connect() override { co_return util::ErrEOF; }
  asio::awaitable<util::Error> Pull() override { co_return util::Error(); }
};
class FakePusher : public Pusher {
 public:
  asio::awaitable<util::Error> Connect() override { co_return util::ErrEOF; }
  asio::awaitable<util::Error> Push() override { co_return util::Error(); }
};

}  // namespace

TEST(StreamAPITest, StreamAndCloseStream) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    struct Case {
      Handler h;
      std::string target;
      int status;
      std::string body;
    };
    // With format=json an error travels as HTTP 200, and the code field carries the failure; plain
    // text answers use the HTTP status.
    const Case errors[] = {
        {&GlobalConfig::API_stream, "/api/stream", 404, "no streamPath\n"},
        {&GlobalConfig::API_stream, "/api/stream?streamPath=live/none", 404, "no such stream\n"},
        {&GlobalConfig::API_stream, "/api/stream?format=json", 200, R"({"code":4041,"msg":"no streamPath"})"},
        {&GlobalConfig::API_closeStream, "/api/closestream", 404, "no streamPath\n"},
        {&GlobalConfig::API_closeStream, "/api/closestream?streamPath=live/none", 404, "no such stream\n"},
        {&GlobalConfig::API_stop_subscribe, "/api/stop/subscribe?streamPath=live/none&id=1", 404, "no such stream\n"},
        {&GlobalConfig::API_stop_push, "/api/stop/push?url=rtmp://127.0.0.1/none", 404, "no such pusher\n"},
    };
    for (auto& c : errors) {
      SCOPED_TRACE(c.target);
      auto [status, body] = co_await Call(c.h, c.target);
      EXPECT_EQ(status, c.status);
      // JSON bodies are parsed and written out again, so spacing and key order don't matter; a
      // body that is not JSON, such as "no such stream", is compared as it is.
      EXPECT_EQ(Json::parse(body, nullptr, false).is_discarded() ? body : Json::parse(body).dump(),
                Json::parse(c.body, nullptr, false).is_discarded() ? c.body : Json::parse(c.body).dump());
    }

    auto pub = std::make_shared<TestPublisher>();
    pub->Config = EngineConfig().Publish;
    // A returned error counts as true, so the negation means success. CO_ASSERT is used because
    // the plain return in ASSERT_TRUE does not compile in a coroutine.
    CO_ASSERT(!co_await pub->Publish("live/api"));
    auto s = pub->GetStream();
    // The stream has to have its tracks before the checks below: they expect state Publishing, two
    // tracks and TrackAvailable as the second entry of the history.
    CO_ASSERT(co_await AddFakeTracks(s));
    auto sub = std::make_shared<TestSubscriber>();
    sub->Config = EngineConfig().Subscribe;
    sub->ID = "viewer-1";
    CO_ASSERT(!co_await sub->Subscribe("live/api"));

    auto [status, body] = co_await Call(&GlobalConfig::API_stream, "/api/stream?streamPath=live/api&format=json");
    EXPECT_EQ(status, 200);
    auto j = Json::parse(body);
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(j["msg"], "ok");
    auto& d = j["data"];
    EXPECT_EQ(d["Path"], "live/api");
    EXPECT_EQ(d["ID"], s->ID);
    EXPECT_EQ(d["State"], int(StreamState::Publishing));
    EXPECT_EQ(d["Publisher"]["Type"], "TestPublisher");
    // The publisher's settings are shown, but a Key among them must not get out.
    EXPECT_FALSE(d["Publisher"]["Config"].contains("Key"));
    EXPECT_EQ(d["Subscribers"].size(), 1u);
    EXPECT_EQ(d["Subscribers"][0]["ID"], "viewer-1");
    EXPECT_EQ(d["Tracks"].size(), 2u);
    EXPECT_EQ(d["SEHistory"].size(), 2u);
    EXPECT_EQ(d["SEHistory"][1]["Action"], int(StreamAction::TrackAvailable));
    EXPECT_EQ(d["StreamName"], "api");
    EXPECT_TRUE(d["StartTime"].is_string());

    auto rows = Json::parse(StreamSummariesJSON());
    bool found = false;
    for (auto& row : rows) {
      // Other streams may be listed as well, so only this row is checked, and found proves that it
      // was there.
      if (row["Path"] != "live/api") continue;
      found = true;
      EXPECT_EQ(row["Subscribers"], 1);
      EXPECT_EQ(row["Type"], "TestPublisher");
      EXPECT_EQ(row["Tracks"], Json::array({"h264", "aac"}));
    }
    EXPECT_TRUE(found);

    // Stop a subscriber by its ID.
    std::tie(status, body) = co_await Call(&GlobalConfig::API_stop_subscribe, "/api/stop/subscribe?streamPath=live/api&id=nobody");
    // The stream exists and viewer-1 is still subscribed here, so this 404 is for the ID alone.
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "no such subscriber\n");
    std::tie(status, body) = co_await Call(&GlobalConfig::API_stop_subscribe, "/api/stop/subscribe?streamPath=live/api&id=viewer-1");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "ok\n");
    EXPECT_TRUE(sub->IsClosed());
    auto reason = sub->StopReason();
    CO_ASSERT(reason.size() == 1u);
    EXPECT_EQ(std::get<std::string>(reason[0].value), "stop by api");

    std::tie(status, body) = co_await Call(&GlobalConfig::API_closeStream, "/api/closestream?streamPath=live/api");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "ok\n");
    // The answer may come before the stream has closed, so the state is polled; after that Close
    // is the last history entry.
    EXPECT_TRUE(co_await WaitUntil([&] { return s->IsClosed(); }));
    EXPECT_EQ(s->SEHistory().back().Action, StreamAction::Close);
  });
}

TEST(StreamAPITest, ListPullAndPushAlsoAsEvents) {
  RunTest([]() -> asio::awaitable<void> {
    auto puller = std::make_shared<FakePuller>();
    puller->Init("live/pulled", "rtmp://127.0.0.1/src", config::Pull{});
    Pullers().Set("live/pulled", puller);
    auto pusher = std::make_shared<FakePusher>();
    pusher->Init("live/pushed", "rtmp://127.0.0.1/dst", config::Push{});
    pusher->SetParentCtx(util::Context::Background());
    // Pushers are keyed by remote URL, where pullers are keyed by stream path; the stop request
    // below names this one by that URL.
    Pushers().Set(pusher->RemoteURL, pusher);

    auto [status, body] = co_await Call(&GlobalConfig::API_list_pull, "/api/list/pull?format=json");
    auto j = Json::parse(body);
    CO_ASSERT(j["data"].is_array());
    bool seen = false;
    // Accumulated with |=, because other entries may be in the list too.
    for (auto& p : j["data"]) seen |= p["StreamPath"] == "live/pulled" && p["RemoteURL"] == "rtmp://127.0.0.1/src";
    EXPECT_TRUE(seen);

    // Server-sent events: the list at once, then once per interval.
    RecordingWriter w;
    http::Request r = Req("/api/list/push?interval=10ms");
    r.Header.Set("Accept", "text/event-stream");
    util::Context ctx = util::Context::Background().Child();
    r.Ctx = ctx;
    // The handler would go on sending for as long as the request's context lives, so the writer is
    // given that context to end it after three flushes.
    w.stopAfter = &ctx;
    w.stopFlushes = 3;
    co_await EngineConfig().API_list_push(w, r);
    EXPECT_EQ(w.h.Get("Content-Type"), "text/event-stream");
    CO_ASSERT(w.flushed.size() >= 3u);
    for (size_t i = 0; i < 3; ++i) {
      const auto& ev = w.flushed[i];
      // An event is a six-character prefix, the JSON, then two line ends, so more than 8
      // characters means there is something in between. The JSON parser skips the line ends as
      // white space, and only the prefix has to be cut off.
      CO_ASSERT(ev.rfind("data: ", 0) == 0 && ev.size() > 8);
      auto list = Json::parse(ev.substr(6));
      bool has = false;
      for (auto& p : list) has |= p["RemoteURL"] == "rtmp://127.0.0.1/dst";
      EXPECT_TRUE(has) << ev;
    }

    std::tie(status, body) = co_await Call(&GlobalConfig::API_stop_push, "/api/stop/push?url=rtmp://127.0.0.1/dst");
    EXPECT_EQ(body, "ok\n");
    EXPECT_TRUE(pusher->IsClosed());
    // The lists belong to the whole process, so the fakes are taken out again for the tests that
    // follow.
    Pullers().Delete("live/pulled");
    Pushers().Delete(pusher->RemoteURL);
  });
}

// "/flv/%FF.flv": a path that is not UTF-8 is refused, and text from a peer that is not UTF-8
// (here a viewer's ID) never makes the stream lists fail.
TEST(StreamAPITest, PathsThatAreNotUtf8AreRefusedAndListsStayReadable) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    // The three are a literal percent escape, a lead byte with a wrong byte after it, and a byte
    // that UTF-8 never uses.
    for (const char* path : {"live/%FF", "live/\xC3\x28", "live/a\xFF"}) {
      SCOPED_TRACE(path);
      auto sub = std::make_shared<TestSubscriber>();
      sub->Config = EngineConfig().Subscribe;
      auto err = co_await sub->Subscribe(path);
      EXPECT_EQ(err.text(), "StreamPath Illegal");
    }
    auto pub = std::make_shared<TestPublisher>();
    pub->Config = EngineConfig().Publish;
    CO_ASSERT(!co_await pub->Publish("live/utf8"));
    auto sub = std::make_shared<TestSubscriber>();
    sub->Config = EngineConfig().Subscribe;
    // The ID, unlike the path, is accepted as it comes. By default nlohmann::json throws on such
    // bytes when it writes text, so output that shows the ID has to deal with them first.
    sub->ID = "viewer-\xFF";
    CO_ASSERT(!co_await sub->Subscribe("live/utf8"));
    EXPECT_FALSE(Json::parse(StreamSummariesJSON(), nullptr, false).is_discarded());
    auto [status, body] = co_await Call(&GlobalConfig::API_stream, "/api/stream?streamPath=live/utf8&format=json");
    EXPECT_EQ(status, 200);
    auto j = Json::parse(body, nullptr, false);
    CO_ASSERT(!j.is_discarded());
    // The byte FF comes back as U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(j["data"]["Subscribers"][0]["ID"], "viewer-\xEF\xBF\xBD");
    Summary s = co_await CollectSummary();
    EXPECT_FALSE(Json::parse(SummaryJSON(s), nullptr, false).is_discarded());
    sub->Stop();
    auto stream = AllStreams().Get("live/utf8");
    CO_ASSERT(stream != nullptr);
    stream->Close();
    // Waits until the stream has also left AllStreams(), so no later test meets it.
    EXPECT_TRUE(co_await WaitUntil([&] { return stream->IsClosed() && !AllStreams().Has("live/utf8"); }));
  });
}
