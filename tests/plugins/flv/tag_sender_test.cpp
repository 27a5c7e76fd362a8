// TagSender over a real loopback TCP connection with small socket buffers, the viewer's side
// read (or not) by the test.
#include "plugins/flv/tag_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sendertest {

using namespace plugins::flv;
using namespace std::chrono_literals;

// A message the test can recognise on the far side: kind, sequence number, length, payload.
std::vector<uint8_t> Message(char kind, uint32_t seq, size_t payload) {
  std::vector<uint8_t> m{uint8_t(kind)};
  for (int i = 3; i >= 0; --i) m.push_back(uint8_t(seq >> (8 * i)));
  for (int i = 3; i >= 0; --i) m.push_back(uint8_t(payload >> (8 * i)));
  m.resize(m.size() + payload, uint8_t(seq));
  return m;
}

struct Received {
  char kind;
  uint32_t seq;
};

// Splits received bytes into messages; fails the test on a cut or corrupted one.
std::vector<Received> Parse(const std::vector<uint8_t>& b) {
  std::vector<Received> out;
  size_t pos = 0;
  while (pos + 9 <= b.size()) {
    uint32_t seq = uint32_t(b[pos + 1]) << 24 | uint32_t(b[pos + 2]) << 16 | uint32_t(b[pos + 3]) << 8 | b[pos + 4];
    size_t len = size_t(b[pos + 5]) << 24 | size_t(b[pos + 6]) << 16 | size_t(b[pos + 7]) << 8 | b[pos + 8];
    if (pos + 9 + len > b.size()) break;
    for (size_t i = 0; i < len; ++i) {
      if (b[pos + 9 + i] != uint8_t(seq)) {
        ADD_FAILURE() << "message " << seq << " corrupted at byte " << i;
        return out;
      }
    }
    out.push_back({char(b[pos]), seq});
    pos += 9 + len;
  }
  EXPECT_EQ(pos, b.size()) << "a message was cut";
  return out;
}

class SenderTest : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acc.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(client, F_SETFL, O_NONBLOCK);
    server = std::make_shared<tcp::socket>(acc.accept());
    server->set_option(asio::socket_base::send_buffer_size(4096));
  }
  void TearDown() override {
    boost::system::error_code ec;
    server->close(ec);
    for (int i = 0; i < 1000 && tasks.Running() > 0; ++i) io.run_for(5ms);
    EXPECT_EQ(tasks.Running(), 0u);
    ::close(client);
  }
  std::shared_ptr<TagSender> Make(size_t maxQueue, std::chrono::milliseconds dropAfter) {
    return std::make_shared<TagSender>(server, SenderOptions{maxQueue, dropAfter, true}, tasks);
  }
  void Send(TagSender& s, char kind, uint32_t seq, size_t payload = 2000) {
    auto m = Message(kind, seq, payload);
    asio::const_buffer b(m.data(), m.size());
    TagKind k = kind == 'H' ? TagKind::Header : kind == 'K' ? TagKind::Key : TagKind::Frame;
    EXPECT_FALSE(s.Send(std::span<const asio::const_buffer>(&b, 1), k));
  }
  // Reads what the viewer's side has, letting the flush task run, until the sender's queue is
  // empty and the kernel has delivered everything (nothing arrives for 100 ms).
  void Drain(TagSender& s) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      io.run_for(1ms);
      uint8_t buf[65536];
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        continue;
      }
      if (s.Queued() > 0) continue;
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) return;
    }
    ADD_FAILURE() << "queue did not drain";
  }

  asio::io_context io;
  engine::util::TaskGroup tasks;
  std::shared_ptr<tcp::socket> server;
  int client = -1;
  std::vector<uint8_t> got;
};

TEST_F(SenderTest, QueuesBehindAFullSocketAndDeliversEveryMessageWhole) {
  auto s = Make(1 << 20, 10s);
  for (uint32_t i = 0; i < 200; ++i) Send(*s, i % 25 == 0 ? 'K' : 'F', i);
  EXPECT_GT(s->Queued(), 0u) << "the socket buffer is far smaller than 400 kB";
  Drain(*s);
  auto msgs = Parse(got);
  ASSERT_EQ(msgs.size(), 200u);
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(msgs[i].seq, i);
  EXPECT_EQ(s->Dropped(), 0u);
}

TEST_F(SenderTest, FullQueueSkipsToTheNextKeyFrameButKeepsHeaders) {
  auto s = Make(20000, 10s);
  Send(*s, 'H', 0, 100);
  for (uint32_t i = 1; i <= 40; ++i) Send(*s, i == 1 ? 'K' : 'F', i);
  Send(*s, 'H', 41, 100);  // a new sequence header while skipping
  uint64_t dropped = s->Dropped();
  EXPECT_GT(dropped, 0u);
  Drain(*s);
  Send(*s, 'F', 42);  // still skipping: no key frame yet
  EXPECT_EQ(s->Dropped(), dropped + 1);
  Send(*s, 'K', 43);
  Send(*s, 'F', 44);
  Drain(*s);
  auto msgs = Parse(got);
  ASSERT_GE(msgs.size(), 5u);
  // A contiguous run from the start, the header, then the key frame and what follows it.
  size_t i = 0;
  for (; i < msgs.size() && msgs[i].seq == i; ++i) {
  }
  ASSERT_GT(i, 2u);
  ASSERT_LT(i, 40u) << "something was skipped";
  ASSERT_EQ(msgs.size(), i + 3);
  EXPECT_EQ(msgs[i].seq, 41u);
  EXPECT_EQ(msgs[i + 1].seq, 43u);
  EXPECT_EQ(msgs[i + 1].kind, 'K');
  EXPECT_EQ(msgs[i + 2].seq, 44u);
}

TEST_F(SenderTest, SocketFullForTheDropTimeEndsTheViewer) {
  auto s = Make(1 << 20, 100ms);
  util::Error failed;
  s->OnFail([&](util::Error e) { failed = e; });
  // Far more than both socket buffers hold: the queue cannot drain. (A slow machine may pass the
  // drop time already while sending; the outcome is the same.)
  for (uint32_t i = 0; i < 100; ++i) {
    auto m = Message('F', i, 2000);
    asio::const_buffer b(m.data(), m.size());
    (void)s->Send(std::span<const asio::const_buffer>(&b, 1), TagKind::Frame);
  }
  ASSERT_TRUE(s->Queued() > 0 || s->Failed());
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!failed && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  EXPECT_TRUE(failed.Is(ErrSlowViewer)) << failed.text();
  auto m = Message('F', 1, 10);
  asio::const_buffer b(m.data(), m.size());
  EXPECT_TRUE(s->Send(std::span<const asio::const_buffer>(&b, 1), TagKind::Frame).Is(ErrSlowViewer));
}

// What the viewer's side can read right now (loopback delivers during the write).
std::vector<Received> ReadNow(int fd, std::vector<uint8_t>& got) {
  uint8_t buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.insert(got.end(), buf, buf + n);
  return Parse(got);
}

TEST_F(SenderTest, CorkedMessagesLeaveWithTheNextOne) {
  struct Case {
    const char* name;
    bool hasVideo;
    std::chrono::milliseconds corkAge;
    bool held;  // the corked messages wait for the next one
  } cases[] = {
      {"audio waits for the next video tag", true, 100ms, true},
      {"without video nothing waits", false, 100ms, false},
      {"held too long: goes at once", true, 0ms, false},
  };
  uint32_t seq = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    auto s = std::make_shared<TagSender>(server, SenderOptions{1 << 20, 10s, c.hasVideo, 8192, c.corkAge}, tasks);
    for (int i = 0; i < 2; ++i) {
      auto m = Message('F', seq++, 300);
      asio::const_buffer b(m.data(), m.size());
      EXPECT_FALSE(s->Send(std::span<const asio::const_buffer>(&b, 1), TagKind::Frame, true));
    }
    EXPECT_EQ(ReadNow(client, got).size(), c.held ? 0u : 2u);
    Send(*s, 'K', seq++);
    auto msgs = ReadNow(client, got);
    ASSERT_EQ(msgs.size(), 3u) << "everything is out after an uncorked message";
    EXPECT_EQ(msgs[0].seq + 1, msgs[1].seq);
    EXPECT_EQ(msgs[2].kind, 'K');
    auto m = Message('F', seq++, 300);
    asio::const_buffer b(m.data(), m.size());
    EXPECT_FALSE(s->Send(std::span<const asio::const_buffer>(&b, 1), TagKind::Frame, true));
    EXPECT_FALSE(s->Uncork());
    EXPECT_EQ(ReadNow(client, got).size(), 4u) << "Uncork writes what was held";
  }
}

TEST_F(SenderTest, ClosedPeerFailsTheNextSend) {
  auto s = Make(1 << 20, 10s);
  ::close(client);
  client = ::socket(AF_INET, SOCK_STREAM, 0);  // TearDown closes something
  util::Error err;
  for (uint32_t i = 0; i < 100 && !err; ++i) {
    auto m = Message('F', i, 2000);
    asio::const_buffer b(m.data(), m.size());
    err = s->Send(std::span<const asio::const_buffer>(&b, 1), TagKind::Frame);
    io.run_for(1ms);
  }
  EXPECT_TRUE(err) << "writes to a closed peer fail";
}

}  // namespace sendertest
