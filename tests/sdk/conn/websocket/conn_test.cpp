#include "sdk/conn/websocket/conn.h"

#include "engine/util/task.h"
#include "sdk/support/support.h"
#include "tools/platform/platform.h"

#include <gtest/gtest.h>

using namespace sdk::conn::websocket;
using testsupport::WaitUntil;

namespace {

// The platform is expected to record an empty JSON object as the connection info of a link opened
// with this query.
std::string LinkUrl(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/driver/ws?connInfo=7b7d&format=hex"; }

// Returns null after recording a failure, so callers check the pointer with ASSERT_TRUE first.
std::unique_ptr<Conn> Dial(const std::string& url) {
  auto c = testsupport::Sync(Conn::DialWS(url, std::make_shared<sdk::logger::Logger>()));
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

}  // namespace

TEST(WsUrlTest, ParsesHostPortAndTarget) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1:8080/driver/ws?connInfo=7b7d&format=hex", true, "127.0.0.1", "8080",
       "/driver/ws?connInfo=7b7d&format=hex"},
      {"ws://gateway/driver/ws", true, "gateway", "80", "/driver/ws"},
      {"ws://[::1]:81/x", true, "::1", "81", "/x"},
      {"ws://h:1", true, "h", "1", "/"},
      {"http://h:1/x", false, "", "", ""},
      {"ws://", false, "", "", ""},
      {"ws://[::1/x", false, "", "", ""},
      {"ws://h:/x", false, "", "", ""},
  };
  // The accepted cases fix the defaults: no port gives "80", no path gives "/", and the brackets
  // of an IPv6 address are not part of the host. An empty host, an unclosed bracket and a colon
  // without a port are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseUrl(c.url);
    ASSERT_EQ(bool(u), c.ok);
    // A refused address has no parts to compare, and reading u would be invalid.
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(WsConnTest, ReadsAndWritesJsonWithThePlatform) {
  tools::platform::Platform platform;
  auto port = platform.Listen();
  auto conn = Dial(LinkUrl(port));
  ASSERT_TRUE(conn);
  // SendRaw needs an established link on the platform's side, which can come after Dial has
  // returned.
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected(); }));
  EXPECT_EQ(platform.Links().at(0), tools::platform::Json::object());
  ASSERT_TRUE(platform.SendRaw(R"({"requestId":"r1","action":"schema"})"));
  auto text = testsupport::Sync(conn->ReadJson());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({"requestId":"r1","action":"schema"})");
  ASSERT_FALSE(testsupport::Sync(conn->WriteJson(R"({"requestId":"r1"})")));
  ASSERT_TRUE(WaitUntil([&] { return platform.Replies().size() == 1; }));
  EXPECT_EQ(platform.Replies()[0]["requestId"], "r1");
}

TEST(WsConnTest, AfterCloseEveryOperationFailsWithoutDialling) {
  tools::platform::Platform platform;
  auto port = platform.Listen();
  auto conn = Dial(LinkUrl(port));
  ASSERT_TRUE(conn);
  // The platform records the link after its side of the handshake, which may trail ours.
  ASSERT_TRUE(WaitUntil([&] { return platform.Links().size() == 1; }));
  conn->Close();
  EXPECT_TRUE(conn->IsClosed());
  auto r = testsupport::Sync(conn->Read());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "连接已主动关闭！");
  EXPECT_EQ(testsupport::Sync(conn->WriteJson("{}")).text(), "连接已主动关闭！");
  EXPECT_EQ(testsupport::Sync(conn->ReadJson()).error().text(), "连接已主动关闭！");
  EXPECT_EQ(testsupport::Sync(conn->Write(MessageType::Binary, "x")).text(), "连接已主动关闭！");
  // Still the one link from Dial: none of the four failed operations opened another.
  EXPECT_EQ(platform.Links().size(), 1u);
}

TEST(WsConnTest, FailedOperationRedialsOnceAndRetries) {
  tools::platform::Platform platform;
  auto port = platform.Listen();
  auto conn = Dial(LinkUrl(port));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitUntil([&] { return platform.Connected(); }));
  // The client is not told about the drop; it finds out when the next operation fails.
  platform.DropLink();
  // The read fails on the dropped link, redials and reads the request sent on the new one.
  std::thread sender([&] {
    // Sending has to wait for the second link, because the request is meant to arrive on the
    // redialled connection. This runs on its own thread since Read below blocks the test thread
    // until a message comes.
    WaitUntil([&] { return platform.Links().size() == 2 && platform.Connected(); });
    platform.SendRaw(R"({"action":"again"})");
  });
  auto m = testsupport::Sync(conn->Read());
  // Joined before any assertion, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  sender.join();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, R"({"action":"again"})");
  // One dial and one redial make two links; a third would mean the operation had redialled more
  // than once.
  EXPECT_EQ(platform.Links().size(), 2u);
}

TEST(WsConnTest, FailedRedialReturnsTheFirstError) {
  auto platform = std::make_unique<tools::platform::Platform>();
  auto port = platform->Listen();
  auto conn = Dial(LinkUrl(port));
  ASSERT_TRUE(conn);
  platform.reset();  // the gateway is gone: the read fails and so does the redial
  auto m = testsupport::Sync(conn->Read());
  ASSERT_FALSE(m);
  // Close was never called here, so the error must not be the one reserved for a deliberate close.
  EXPECT_NE(m.error().text(), "连接已主动关闭！");
}

TEST(WsConnTest, DialFailureNamesTheAddress) {
  auto port = testsupport::FreePort();
  auto c = testsupport::Sync(Conn::DialWS(LinkUrl(port), std::make_shared<sdk::logger::Logger>()));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << c.error().text();
}
