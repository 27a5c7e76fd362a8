// The FLV plugin in the running engine: real viewers (ffprobe, ffmpeg, raw HTTP and WebSocket
// clients) of a stream published from an ffmpeg-made H.264+AAC clip.
#include "engine/engine.h"
#include "support/live_engine.h"
#include "support/engine_log_capture.h"
#include "support/http_client.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace flvplugin {

using namespace flvtest;
using testsupport::FlvTag;

// Short limits so that the waiting and dropping cases end quickly.
constexpr const char* kSettings =
    "flv:\n"
    "  subscribe:\n"
    "    waittimeout: 1s\n"
    "  droptimeout: 1s\n"
    "  maxqueue: 262144\n"
    "  sendbuffer: 8192\n";

class FLVPluginTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    e = std::make_unique<LiveEngine>(kSettings);
    pub = std::make_unique<LivePublisher>(*e, "live/test");
  }
  static void TearDownTestSuite() {
    pub.reset();
    e.reset();
  }
  std::string URL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(e->port) + path; }
  static inline std::unique_ptr<LiveEngine> e;
  static inline std::unique_ptr<LivePublisher> pub;
};

TEST_F(FLVPluginTest, FFprobeSeesBothStreamsOverHttpFlv) {
  ASSERT_TRUE(pub->Admitted());
  auto [rc, out] = RunPeer("ffprobe -v error -show_entries stream=codec_name,codec_type,width,height -of csv=p=0 " +
                       URL("/flv/live/test.flv"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("h264,video,320,240"), std::string::npos) << out;
  EXPECT_NE(out.find("aac,audio"), std::string::npos) << out;
}

TEST_F(FLVPluginTest, FFmpegDecodesFiftyFramesWithoutError) {
  auto [rc, out] = RunPeer("ffmpeg -nostdin -v error -nostats -progress pipe:1 -i " + URL("/flv/live/test.flv") +
                       " -frames:v 50 -f null -");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("frame=50\n"), std::string::npos) << out;
  EXPECT_EQ(Complaints(out), "") << out;
}

// What every viewer must see first: the file header, both sequence headers, then a key frame
// before any other video.
void ExpectStartsRight(const std::vector<FlvTag>& tags) {
  ASSERT_GE(tags.size(), 3u);
  EXPECT_TRUE(tags[0].IsHeader());
  EXPECT_TRUE(tags[1].IsHeader());
  EXPECT_NE(tags[0].type, tags[1].type) << "one video and one audio sequence header";
  for (size_t i = 2; i < tags.size(); ++i) {
    if (tags[i].type != 9) continue;
    EXPECT_TRUE(tags[i].IsKey()) << "first video frame";
    break;
  }
}

TEST_F(FLVPluginTest, HttpFlvIsChunkedAndStartsWithHeadersAndAKeyFrame) {
  HttpFlvViewer v(e->port, "/flv/live/test.flv");
  ASSERT_TRUE(v.ReadBody(64 * 1024, 10s)) << v.raw.substr(0, 200);
  EXPECT_EQ(v.Status(), 200);
  EXPECT_NE(v.head.find("Content-Type: video/x-flv"), std::string::npos) << v.head;
  EXPECT_NE(v.head.find("Transfer-Encoding: chunked"), std::string::npos) << v.head;
  ASSERT_EQ(v.body.substr(0, 3), "FLV");
  EXPECT_EQ(uint8_t(v.body[4]), 5) << "audio and video flags";
  ExpectStartsRight(Tags(v.body));
}

TEST_F(FLVPluginTest, DriverPathWithTwoLeadingSlashes) {
  // The driver's view route strips its own prefix and leaves //DEV/CHAN.flv.
  HttpFlvViewer v(e->port, "/flv//live/test.flv");
  ASSERT_TRUE(v.ReadBody(13, 10s)) << v.raw.substr(0, 200);
  EXPECT_EQ(v.Status(), 200);
  EXPECT_EQ(v.body.substr(0, 3), "FLV");
}

// A WebSocket client: handshake, then whole binary messages.
struct WsViewer {
  WsViewer(uint16_t port, const std::string& target) : c(port) {
    c.Send("GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
  bool Handshake(std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    while (raw.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !c.ReadSome(raw, left)) return false;
    }
    head = raw.substr(0, raw.find("\r\n\r\n") + 4);
    pos = head.size();
    return true;
  }
  // The next message: opcode and payload (server frames are unmasked and unfragmented).
  bool Next(uint8_t& opcode, std::string& payload, std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    while (true) {
      if (raw.size() >= pos + 2) {
        uint8_t b0 = uint8_t(raw[pos]), b1 = uint8_t(raw[pos + 1]);
        size_t hl = 2, len = b1 & 0x7f;
        if (len == 126) hl = 4;
        if (len == 127) hl = 10;
        if (raw.size() >= pos + hl) {
          if (len == 126) len = size_t(uint8_t(raw[pos + 2])) << 8 | uint8_t(raw[pos + 3]);
          if (len == 127) {
            len = 0;
            for (size_t i = 0; i < 8; ++i) len = len << 8 | uint8_t(raw[pos + 2 + i]);
          }
          if (raw.size() >= pos + hl + len) {
            EXPECT_EQ(b0 & 0x80, 0x80) << "final frames only";
            EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
            opcode = b0 & 0x0f;
            payload = raw.substr(pos + hl, len);
            pos += hl + len;
            return true;
          }
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !c.ReadSome(raw, left)) return false;
    }
  }
  Client c;
  std::string raw, head;
  size_t pos = 0;
};

TEST_F(FLVPluginTest, WebSocketFlvSendsOneMessagePerTagHeadersAndKeyFrameFirst) {
  WsViewer v(e->port, "/flv/live/test.flv");
  ASSERT_TRUE(v.Handshake(10s));
  EXPECT_NE(v.head.find("101"), std::string::npos) << v.head;
  EXPECT_NE(v.head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << "RFC 6455 sample accept key";
  uint8_t op = 0;
  std::string msg;
  ASSERT_TRUE(v.Next(op, msg, 5s));
  EXPECT_EQ(op, 2);
  ASSERT_EQ(msg.size(), 13u) << "the FLV header and the first previous-tag size";
  EXPECT_EQ(msg.substr(0, 3), "FLV");
  std::string body = msg;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(v.Next(op, msg, 5s));
    EXPECT_EQ(op, 2);
    auto one = Tags(std::string(body.substr(0, 13)) + msg);
    ASSERT_EQ(one.size(), 1u) << "exactly one tag per message";
    body += msg;
  }
  ExpectStartsRight(Tags(body));
}

namespace {
// A client's close frame, masked with a zero key (RFC 6455 5.3: any key will do).
std::string MaskedClose(const std::string& payload) {
  std::string f{char(0x88), char(0x80 | payload.size()), 0, 0, 0, 0};
  return f + payload;
}
}  // namespace

// RFC 6455 5.5.1: one close answers the client's close, echoing its code; a body of one byte
// is no valid close and is answered 1002.
TEST_F(FLVPluginTest, ClientCloseIsAnsweredByOneCloseFrame) {
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"no body", "", ""},
      {"code 1000 and a reason", std::string("\x03\xE8" "bye", 5), std::string("\x03\xE8", 2)},
      {"one byte", std::string("\x03", 1), std::string("\x03\xEA", 2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsViewer v(e->port, "/flv/live/test.flv");
    ASSERT_TRUE(v.Handshake(10s));
    uint8_t op = 0;
    std::string msg;
    ASSERT_TRUE(v.Next(op, msg, 5s));
    ASSERT_TRUE(v.c.Send(MaskedClose(c.payload)));
    std::vector<std::string> closes;
    while (v.Next(op, msg, 5s)) {
      if (op == 8) closes.push_back(msg);
    }
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], c.want);
  }
}

TEST_F(FLVPluginTest, UnknownStreamWaitsThenEndsWithTheError) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = testsupport::Fetch("GET", e->port, "/flv/nobody/here.flv", "", {}, 10s);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Stream Is Closed\n");
  EXPECT_GE(waited, 900ms) << "waits waittimeout for a publisher";
}

TEST_F(FLVPluginTest, StreamArrivingWhileTheViewerWaitsIsPlayed) {
  HttpFlvViewer v(e->port, "/flv/late/cam.flv");
  // The viewer is waiting before the publisher comes (as an on-demand invite would bring it).
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto s = testsupport::Fetch("GET", e->port, "/api/stream?streamPath=late/cam", "", {}, 1s);
    return s && s->status == 200 && s->body.find("late/cam") != std::string::npos;
  }, 5s));
  LivePublisher late(*e, "late/cam");
  // Played: the headers, then media up to a key frame and beyond it.
  auto keyAt = [&] {
    auto tags = Tags(v.body);
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tags[i].IsKey()) return i;
    }
    return tags.size();
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return v.ReadBody(v.body.size() + 1, 1s) && keyAt() + 5 < Tags(v.body).size(); },
                                   15s))
      << v.raw.substr(0, 200);
  EXPECT_EQ(v.Status(), 200);
  ExpectStartsRight(Tags(v.body));
}

// The subscriber count of a stream, from the engine's API (-1 when unknown).
int Viewers(uint16_t port, const std::string& path) {
  auto s = testsupport::Fetch("GET", port, "/api/summary", "", {}, 2s);
  if (!s) return -1;
  auto at = s->body.find("\"Path\":\"" + path + "\"");
  if (at == std::string::npos) return -1;
  auto k = s->body.find("\"Subscribers\":", at);
  if (k == std::string::npos) return -1;
  return std::atoi(s->body.c_str() + k + 14);
}

TEST_F(FLVPluginTest, SlowViewerIsDroppedWithoutStallingAnotherViewer) {
  // The slow viewer reads the response head and then nothing; its small receive buffer fills
  // at once.
  testsupport::EngineLogCapture logs;
  HttpFlvViewer slow(e->port, "/flv/live/test.flv", 4096);
  ASSERT_TRUE(slow.ReadBody(13, 10s));
  HttpFlvViewer fast(e->port, "/flv/live/test.flv");
  // The fast one keeps receiving media until it has 2.5 s of it.
  ExpectOthersKeepPace(fast, *pub, 3s);
  ExpectStalledDropped(logs, slow.c);
}

TEST_F(FLVPluginTest, ViewerThatDisconnectsLeavesTheStream) {
  testsupport::EngineLogCapture logs;
  // The viewer's stop: "client closed" when its watcher reads the end first, the write error
  // when a reset reaches the sender first (a client that leaves unread bytes behind resets).
  auto closedLines = [&] {
    int n = 0;
    for (auto& l : logs.Lines()) {
      n += l.find(R"("M":"close")") != std::string::npos && l.find("FLVViewer") != std::string::npos &&
           l.find("live/leave") != std::string::npos;
    }
    return n;
  };
  LivePublisher own(*e, "live/leave");
  {
    HttpFlvViewer v(e->port, "/flv/live/leave.flv");
    ASSERT_TRUE(v.ReadBody(13, 10s));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Viewers(e->port, "live/leave") == 1; }, 5s));
    EXPECT_EQ(closedLines(), 0);
  }
  // The subscriber stops as soon as the connection ends, not at a later write.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return closedLines() == 1; }, 2s)) << [&] {
    std::string all;
    for (auto& l : logs.Lines()) {
      if (l.find("live/leave") != std::string::npos) all += l + "\n";
    }
    return all;
  }();
  // The engine notices at its next heartbeat; the subscriber itself stopped at once.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Viewers(e->port, "live/leave") == 0; }, 8s));
}

}  // namespace flvplugin
