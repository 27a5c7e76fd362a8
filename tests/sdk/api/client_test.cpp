/*
 * Runs the HTTP API client against a local platform server and checks both sides: what the client
 * returns and what the server recorded. Each fixture test gets a fresh server, log capture and
 * client, so no token or record carries over. A call that needs authorization first fetches a
 * token, which the client keeps, so the server sees the token request ahead of the call itself.
 * Replies are echoes of the request unless a test scripts one with SetReply. The log capture shows
 * how token failures are reported and that the application secret stays out of the log.
 */
#include "sdk/api/client.h"

#include "engine/util/task.h"
#include "sdk/support/support.h"
#include "tools/platform/platform.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

using namespace sdk::api;
using tools::platform::Platform;
using tools::platform::Record;

namespace {

// The order of the members matters: they are destroyed from the bottom up, so the client goes
// first, and the capture that the log writes to and the server that the client talks to outlive
// it.
struct ClientTest : ::testing::Test {
  // Listen comes first because it yields the port the client is built with. The sink is set before
  // the client exists, so nothing it logs is missed.
  ClientTest() {
    port = platform.Listen();
    log->SetSink(cap.Sink());
    client = std::make_unique<Client>("http", "127.0.0.1", port, "proj-1", "ak-1", "sk-secret", log);
  }
  // The records other than token requests.
  std::vector<Record> Calls() {
    std::vector<Record> out;
    for (auto& r : platform.Records()) {
      if (r.path != "/core/auth/token") out.push_back(r);
    }
    return out;
  }
  // Each comparison adds 0 or 1. Tests compare the count before and after a call to tell a stored
  // token from a fetched one.
  size_t TokenRequests() {
    size_t n = 0;
    for (auto& r : platform.Records()) n += r.path == "/core/auth/token";
    return n;
  }
  Platform platform;
  uint16_t port;
  testsupport::LogCapture cap;
  std::shared_ptr<sdk::logger::Logger> log = std::make_shared<sdk::logger::Logger>(sdk::logger::Level::Debug);
  std::unique_ptr<Client> client;
};

}  // namespace

// Without brackets the port could not be told from the address: "::1:80" is itself a valid IPv6
// address. The port is written even when it is the HTTP default.
TEST(ClientHostTest, Ipv6HostIsBracketed) {
  auto log = std::make_shared<sdk::logger::Logger>();
  EXPECT_EQ(Client("http", "::1", 80, "p", "a", "s", log).Host(), "[::1]:80");
  EXPECT_EQ(Client("http", "gateway", 8080, "p", "a", "s", log).Host(), "gateway:8080");
}

// Escaping works byte by byte with upper-case hex digits, so a character of three UTF-8 bytes
// becomes three escapes. A space turns into '+', as in form data, and letters, digits and "-_.~"
// pass unchanged.
TEST(QueryEscapeTest, EscapesLikeAFormValue) {
  EXPECT_EQ(QueryEscape(R"({"name":"x y"})"), "%7B%22name%22%3A%22x+y%22%7D");
  EXPECT_EQ(QueryEscape("a-_.~Z9"), "a-_.~Z9");
  EXPECT_EQ(QueryEscape("中"), "%E4%B8%AD");
}

// Follows one client through two calls. The first makes two requests, token then POST; the second
// makes only its own, since the token is still valid.
TEST_F(ClientTest, FirstCallFetchesATokenAndSendsTheHeaders) {
  auto r = testsupport::Sync(client->SaveModel({{"name", "m"}}));
  ASSERT_TRUE(r) << r.error().text();
  // A copy, so the references tok and post stay valid while the later call adds records to the
  // server.
  auto recs = platform.Records();
  ASSERT_EQ(recs.size(), 2u);
  const auto& tok = recs[0];
  EXPECT_EQ(tok.method, "GET");
  EXPECT_EQ(tok.path, "/core/auth/token");
  EXPECT_EQ(tok.query, "appkey=ak-1&appsecret=sk-secret");
  // The token request carries the key pair in its query and cannot carry a token yet. It also
  // lacks the request-type header, which the POST below has.
  EXPECT_EQ(tok.headers.count("authorization"), 0u);
  EXPECT_EQ(tok.headers.count("request-type"), 0u);
  EXPECT_EQ(tok.headers.at("content-type"), "application/json");
  EXPECT_EQ(tok.headers.at("x-request-project"), "proj-1");

  const auto& post = recs[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/core/model");
  EXPECT_EQ(post.body, R"({"name":"m"})");
  // The header is the token as the server issued it, with no scheme word put in front by the
  // client.
  EXPECT_EQ(post.headers.at("authorization"), platform.LastToken());
  EXPECT_EQ(post.headers.at("content-type"), "application/json");
  EXPECT_EQ(post.headers.at("x-request-project"), "proj-1");
  EXPECT_EQ(post.headers.at("request-type"), "service");

  ASSERT_TRUE(testsupport::Sync(client->FindModelById("m1")));
  auto get = platform.Records().back();
  // The lookup goes without request-type, unlike the save above, though both carry the token.
  EXPECT_EQ(get.headers.count("request-type"), 0u);
  EXPECT_EQ(get.headers.at("authorization"), platform.LastToken());
  EXPECT_EQ(TokenRequests(), 1u);  // the token was kept
}

// A token is replaced shortly before it runs out, so that it does not expire while a request is on
// its way. With a lifetime of 100 s the calls come at 0, 90 and 96 s: 10 s left keeps the token, 4
// s left is inside the five-second margin and fetches another.
TEST_F(ClientTest, TokenIsRefreshedFiveSecondsBeforeExpiry) {
  platform.SetTokenLifetime(100);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The lambda holds now by reference, so adding to the variable moves the client's clock and the
  // test need not sleep.
  client->SetClock([&] { return now; });
  ASSERT_TRUE(testsupport::Sync(client->FindNodeById("n")));
  EXPECT_EQ(TokenRequests(), 1u);
  now += 90;  // 10 s before expiry: stored token
  ASSERT_TRUE(testsupport::Sync(client->FindNodeById("n")));
  EXPECT_EQ(TokenRequests(), 1u);
  now += 6;  // 4 s before expiry: a new one
  ASSERT_TRUE(testsupport::Sync(client->FindNodeById("n")));
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_EQ(Calls().back().headers.at("authorization"), platform.LastToken());
}

// One row per call with the request it must produce. Paths are not uniform, so a row cannot be
// derived from its neighbour: a node is looked up under /core/node/_id/n1 but updated and deleted
// under /core/node/n1. Where archive and query are both sent, archive comes first.
TEST_F(ClientTest, EveryResourceFamilyUsesItsPathAndVerb) {
  using Op = std::function<boost::asio::awaitable<engine::util::Result<Json>>()>;
  struct Case {
    const char* name;
    // A function and not a ready coroutine: the call is made only when the loop reaches the row,
    // so its request is the newest record when it is checked. The lambdas refer to q and d, which
    // must live as long as the table.
    Op op;
    const char* method;
    const char* path;
    const char* query;
  };
  Json q = {{"name", "x"}};
  Json d = {{"a", 1}};
  std::vector<Case> cases = {
      {"FindModelQuery", [&] { return client->FindModelQuery(q); }, "GET", "/core/model", "query=%7B%22name%22%3A%22x%22%7D"},
      {"FindModelById", [&] { return client->FindModelById("m1"); }, "GET", "/core/model/m1", ""},
      {"SaveModel", [&] { return client->SaveModel(d); }, "POST", "/core/model", ""},
      {"DelModelById", [&] { return client->DelModelById("m1"); }, "DELETE", "/core/model/m1", ""},
      {"UpdateModelById", [&] { return client->UpdateModelById("m1", d); }, "PATCH", "/core/model/m1", ""},
      {"ReplaceModelById", [&] { return client->ReplaceModelById("m1", d); }, "PUT", "/core/model/m1", ""},
      {"FindNodeById", [&] { return client->FindNodeById("n1"); }, "GET", "/core/node/_id/n1", ""},
      {"UpdateNodeById", [&] { return client->UpdateNodeById("n1", d); }, "PATCH", "/core/node/n1", ""},
      {"DelNodeById", [&] { return client->DelNodeById("n1"); }, "DELETE", "/core/node/n1", ""},
      {"FindSettingQuery", [&] { return client->FindSettingQuery(q); }, "GET", "/core/setting", "query=%7B%22name%22%3A%22x%22%7D"},
      {"SaveTable", [&] { return client->SaveTable(d); }, "POST", "/core/table", ""},
      {"ReplaceUserById", [&] { return client->ReplaceUserById("u1", d); }, "PUT", "/core/user/u1", ""},
      {"FindEventById", [&] { return client->FindEventById("e1"); }, "GET", "/event/event/e1", ""},
      {"UpdateHandlerById", [&] { return client->UpdateHandlerById("h1", d); }, "PATCH", "/event/eventHandler/h1", ""},
      {"FindExtQuery", [&] { return client->FindExtQuery("t1", q); }, "GET", "/core/ext/t1", "query=%7B%22name%22%3A%22x%22%7D"},
      {"FindExtById", [&] { return client->FindExtById("t1", "x1"); }, "GET", "/core/ext/t1/x1", ""},
      {"SaveManyExt", [&] { return client->SaveManyExt("t1", Json::array({d})); }, "POST", "/core/ext/t1/many", ""},
      {"DelExtById", [&] { return client->DelExtById("t1", "x1"); }, "DELETE", "/core/ext/t1/x1", ""},
      {"FindWarnQuery", [&] { return client->FindWarnQuery(q, true); }, "GET", "/warning/warning",
       "archive=true&query=%7B%22name%22%3A%22x%22%7D"},
      {"FindWarnById", [&] { return client->FindWarnById("w1", false); }, "GET", "/warning/warning/w1", "archive=false"},
      {"SaveWarn", [&] { return client->SaveWarn(d, true); }, "POST", "/warning/warning", "archive=true"},
      {"ChangeCommand", [&] { return client->ChangeCommand("drv", d); }, "POST", "/driver/driver/drv/command", ""},
      {"id with a slash stays one segment", [&] { return client->FindModelById("a/b?c"); }, "GET", "/core/model/a%2Fb%3Fc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::Sync(c.op());
    ASSERT_TRUE(r) << r.error().text();
    // Sync has waited for the reply, so the last record without token requests is this row's. Its
    // path is still escaped, which lets the last row show that '/' and '?' inside an id do not
    // split it.
    auto rec = Calls().back();
    EXPECT_EQ(rec.method, c.method);
    EXPECT_EQ(rec.path, c.path);
    EXPECT_EQ(rec.query, c.query);
    // rfind with position 0 tests for a prefix. Only a PATCH under /core/node/ skips the echo
    // check; the PATCH of a model and the other node calls are still compared.
    if (rec.method != "PATCH" || rec.path.rfind("/core/node/", 0) != 0) {
      EXPECT_EQ((*r)["path"], c.path);  // the echo was decoded
    }
  }
}

// A 204 becomes JSON null, a 200 must parse as JSON, and any of the error statuses here turns the
// body, with blanks trimmed at both ends, into the error text.
TEST_F(ClientTest, RepliesMapToResultsAndErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string want;  // error text, or the result's JSON
  } cases[] = {
      {"204 without a body", 204, "", true, "null"},
      {"200 with JSON", 200, R"({"x":1})", true, R"({"x":1})"},
      {"404 words between blanks", 404, "  not found \n", false, "not found"},
      {"500", 500, "boom", false, "boom"},
      {"200 not JSON", 200, "<html>oops</html>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row scripts the same path again and so replaces the reply of the row before.
    platform.SetReply("GET", "/core/table/t", c.status, c.body);
    auto r = testsupport::Sync(client->FindTableById("t"));
    // The message prints whichever side came back, as reading the value of a failed result would
    // be wrong here.
    ASSERT_EQ(bool(r), c.ok) << (r ? r->dump() : r.error().text());
    if (c.ok) {
      EXPECT_EQ(r->dump(), c.want);
    } else if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want);
    } else {
      // A row that fails without naming a text asks only for some message, so the test does not
      // depend on the wording of the JSON library.
      EXPECT_FALSE(r.error().text().empty());
    }
  }
}

// These calls return typed records instead of plain JSON, so the field names in the replies are
// part of what is tested.
TEST_F(ClientTest, DataOperationsDecodeTheirRecords) {
  platform.SetReply("GET", "/core/data/latest", 200, R"([{"tagId":"t","uid":"u","time":5,"value":1.5}])");
  auto latest = testsupport::Sync(client->GetLatest({{"uid", "u"}}));
  ASSERT_TRUE(latest) << latest.error().text();
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].tagId, "t");
  EXPECT_EQ((*latest)[0].time, 5);
  EXPECT_EQ((*latest)[0].value, 1.5);
  platform.SetReply("POST", "/core/data/query", 200,
                    R"({"results":[{"series":[{"name":"s","columns":["time","v"],"values":[[1,2]]}]}]})");
  auto q = testsupport::Sync(client->PostQuery({{"sql", "x"}}));
  ASSERT_TRUE(q) << q.error().text();
  // at() throws on a missing element, so a reply decoded too short fails the test instead of
  // reading out of bounds.
  ASSERT_EQ(q->results.at(0).series.at(0).columns, (std::vector<std::string>{"time", "v"}));
  EXPECT_EQ(q->results[0].series[0].values.at(0).at(1), 2);
  EXPECT_EQ(Calls().back().body, R"({"sql":"x"})");
}

// This call differs from the others in three ways: it goes out without a token, takes the project
// from its argument instead of the client's own (proj-2 here, proj-1 in the fixture), and returns
// the body as text without decoding it. Its error text joins the status with the trimmed body.
TEST_F(ClientTest, DriverConfigSendsNoTokenAndReportsStatus) {
  platform.SetDriverConfig(R"([{"id":"m"}])");
  auto cfg = testsupport::Sync(client->DriverConfig("proj-2", "drv", "svc"));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(*cfg, R"([{"id":"m"}])");
  ASSERT_EQ(platform.Records().size(), 1u);  // no token request either
  auto rec = platform.Records()[0];
  EXPECT_EQ(rec.path, "/driver/driver/drv/svc/config");
  EXPECT_EQ(rec.headers.count("authorization"), 0u);
  EXPECT_EQ(rec.headers.at("x-request-project"), "proj-2");
  platform.SetDriverConfig(" boom \n", 500);
  cfg = testsupport::Sync(client->DriverConfig("proj-2", "drv", "svc"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "请求状态:500,响应:boom");
}

// Takes the token endpoint through three kinds of failure and back to normal. The API call is sent
// and succeeds each time, and each failed fetch is followed by a new attempt on the next call.
TEST_F(ClientTest, TokenFailuresAreLoggedAndTheCallGoesOn) {
  platform.SetReply("GET", "/core/auth/token", 0, "");  // the endpoint drops the connection
  auto r = testsupport::Sync(client->FindUserById("u"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Calls().back().headers.at("authorization"), "");
  // The closing quote directly after the path shows that the URL is logged without its query,
  // which holds the application secret.
  ASSERT_TRUE(cap.Has("ERROR token查询错误:Get \"http://127.0.0.1:" + std::to_string(port) + "/core/auth/token\"")) << cap.Text();

  platform.SetReply("GET", "/core/auth/token", 500, " internal \n");
  ASSERT_TRUE(testsupport::Sync(client->FindUserById("u")));
  EXPECT_TRUE(cap.Has("WARN token查询错误,状态:500,信息:internal")) << cap.Text();

  platform.SetReply("GET", "/core/auth/token", 200, "not json");
  ASSERT_TRUE(testsupport::Sync(client->FindUserById("u")));
  // Two, from the dropped connection and the reply that is not JSON. The 500 was logged as WARN
  // and does not count.
  EXPECT_EQ(cap.Count("ERROR token查询错误:"), 2u);

  platform.ClearReply("GET", "/core/auth/token");
  ASSERT_TRUE(testsupport::Sync(client->FindUserById("u")));
  EXPECT_EQ(Calls().back().headers.at("authorization"), platform.LastToken());
  EXPECT_FALSE(cap.Has("sk-secret"));
}

// Connecting to a free port fails before any HTTP status exists. Only the start of the text is
// compared, because the port and the system's own message vary.
TEST_F(ClientTest, TransportFailureIsReturned) {
  auto down = std::make_unique<Client>("http", "127.0.0.1", testsupport::FreePort(), "p", "ak", "sk-secret", log);
  auto r = testsupport::Sync(down->FindModelById("m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Get \"http://127.0.0.1:", 0), 0u) << r.error().text();
  auto cfg = testsupport::Sync(down->DriverConfig("p", "d", "s"));
  ASSERT_FALSE(cfg);
  EXPECT_FALSE(cap.Has("sk-secret"));
}

namespace {
// The parameters are copied into the coroutine, so each one keeps its own i after the loop has
// moved on. The client and the counter are only pointed to and must outlive it. The counter is
// atomic because several coroutines may add to it at once.
boost::asio::awaitable<void> Fetch(Client* client, int i, std::atomic<int>* ok) {
  auto r = co_await client->FindModelById("m" + std::to_string(i));
  if (r) ++*ok;
}
}  // namespace

TEST_F(ClientTest, ConcurrentCallsShareTheClient) {
  auto& rt = engine::util::Runtime::Shared();
  std::atomic<int> ok{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) {
    done.push_back(boost::asio::co_spawn(rt.executor(), Fetch(client.get(), i, &ok), boost::asio::use_future));
  }
  // get() waits for its coroutine and rethrows what it threw. All must finish before ok is read
  // and before it goes out of scope.
  for (auto& f : done) f.get();
  EXPECT_EQ(ok, 20);
}
