/*
 * Runs the SIP agent on loopback as server and as client, with sipp or a bare datagram socket at
 * the other end. On the server side the handler copies requests into Recorded and answers through
 * a ServerTx at once, later or not at all; the test reads the copies after sipp has ended and the
 * agent is stopped. On the client side hand-built requests are awaited inside RunSync, and the To
 * value of the INVITE answer is carried into the rest of the dialog. An agent must be started
 * before it sends, and Recorded must outlive it because the handler keeps a reference.
 */
#include "plugins/gb28181/sip/agent.h"
#include "plugins/gb28181/support/sipp.h"
#include "support/ports.h"

#include "engine/util/task.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

using namespace plugins::gb28181::sip;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Recorded {
  std::mutex mu;
  std::vector<Request> reqs;
  std::vector<std::thread> late;
  // The late threads are joined here, since destroying a std::thread that is still joinable ends
  // the process.
  ~Recorded() {
    for (auto& t : late) t.join();
  }
};

// Answers by body: "drop" gets nothing, "later" is answered from another thread after the
// handler returned, "bad" gets 400 without phrase, REGISTER gets the verbatim 401.
RequestHandler MakeHandler(Recorded& rec) {
  return [&rec](const Request& req, ServerTx tx) {
    {
      // Released before answering, so the branch for "later" can take the same mutex again; it
      // also guards the list of threads.
      std::lock_guard lk(rec.mu);
      rec.reqs.push_back(req);
    }
    if (req.method == "REGISTER") {
      Reply r;
      r.status = 401;
      r.phrase = "Unauthorized";
      r.to_tag = "987654321";
      r.headers = {{"WWW-Authenticate", R"(Digest realm="3402000000",algorithm=MD5,nonce="12345678901234567890123456789012")"},
                   {"Date", "2024-01-02T03:04:05"}};
      tx.Respond(std::move(r));
    } else if (req.body == "later") {
      std::lock_guard lk(rec.mu);
      // The transaction is captured by value because the handler has returned, and its parameter
      // is gone, by the time the thread answers 50 ms later.
      rec.late.emplace_back([tx] {
        std::this_thread::sleep_for(50ms);
        Reply r;
        r.body = "<Response>ok</Response>";
        tx.Respond(std::move(r));
      });
    } else if (req.body == "bad") {
      tx.Respond(400, "");
    }
  };
}

class AgentTest : public ::testing::TestWithParam<bool> {};

TEST_P(AgentTest, ServerAnswersNowLaterOrNever) {
  bool tcp = GetParam();
  // Declared before the agent and so destroyed after it: the handler refers to this object for as
  // long as the agent can call it.
  Recorded rec;
  AgentOptions o;
  o.listen_host = "127.0.0.1";
  o.port = gbtest::FreePort();
  Agent agent(o, MakeHandler(rec));
  auto res = agent.Start();
  ASSERT_TRUE(res.udp.ok()) << res.udp.text();
  ASSERT_TRUE(res.tcp.ok()) << res.tcp.text();

  gbtest::SippOptions so;
  so.scenario = "agent_uac.xml";
  so.tcp = tcp;
  so.remote = "127.0.0.1:" + std::to_string(o.port);
  gbtest::Sipp sipp(so);
  ASSERT_EQ(sipp.Wait(), 0) << sipp.Errors();
  agent.Stop();

  std::lock_guard lk(rec.mu);
  // A lower bound is enough, because the checks below read the first two entries and depend on
  // their order alone.
  ASSERT_GE(rec.reqs.size(), 4u);
  const Request& reg = rec.reqs[0];
  EXPECT_EQ(reg.method, "REGISTER");
  EXPECT_EQ(reg.from_user, "34020000001320000001");
  EXPECT_EQ(reg.from.display, "Cam One");
  EXPECT_EQ(reg.from.uri, "sip:34020000001320000001@3402000000");
  EXPECT_EQ(reg.uri_host, "3402000000");
  // The fallback turns a missing header into a plain mismatch, where reading an empty optional
  // would be undefined.
  EXPECT_EQ(reg.expires.value_or("-"), "3600");
  ASSERT_TRUE(reg.authorization);
  EXPECT_EQ(reg.authorization->username, "34020000001320000001");
  EXPECT_EQ(reg.authorization->uri, "sip:34020000002000000001@3402000000");
  EXPECT_EQ(reg.authorization->nonce, "1234");
  EXPECT_EQ(reg.authorization->response, "0a1b");
  EXPECT_EQ(reg.authorization->algorithm, "MD5");
  EXPECT_EQ(reg.source, "127.0.0.1:" + std::to_string(sipp.port()));
  EXPECT_EQ(reg.transport, tcp ? "TCP" : "UDP");
  EXPECT_EQ(rec.reqs[1].body, "drop");
  EXPECT_EQ(rec.reqs[1].content_type, "Application/MANSCDP+xml");
}

TEST_P(AgentTest, ClientRequestsGetFinalAnswers) {
  bool tcp = GetParam();
  AgentOptions o;
  o.listen_host = "127.0.0.1";
  o.port = gbtest::FreePort();
  // No handler is given, as this agent sends requests and the peer does not start any.
  Agent agent(o, nullptr);
  ASSERT_TRUE(agent.Start().udp.ok());
  gbtest::SippOptions so;
  so.scenario = "agent_uas.xml";
  so.tcp = tcp;
  gbtest::Sipp sipp(so);
  ASSERT_TRUE(sipp.WaitReady());

  auto make = [&](std::string method, int cseq, std::string body) {
    OutgoingRequest r;
    // The parameter is moved from here, so the CSeq header below has to read r.method; method
    // itself may be empty by then. The fixed From tag and Call-ID keep the requests in one dialog.
    r.method = std::move(method);
    r.request_uri = "sip:34020000001320000001@127.0.0.1";
    r.headers = {{"From", "<sip:34020000002000000001@127.0.0.1:5060>;tag=111222333"},
                 {"To", "<sip:34020000001320000001@127.0.0.1>"},
                 {"Call-ID", "1234567890"},
                 {"User-Agent", "Vexacast"},
                 {"CSeq", std::to_string(cseq) + " " + r.method},
                 {"Max-Forwards", "70"},
                 {"Contact", "<sip:34020000002000000001@127.0.0.1:5060>;tag=111222333"}};
    r.body = std::move(body);
    // The two spellings differ in case on purpose or not, but both must work; another test passes
    // "tcp" in lower case.
    r.transport = tcp ? "TCP" : "udp";
    r.destination = "127.0.0.1:" + std::to_string(sipp.port());
    return r;
  };
  engine::util::RunSync([&]() -> asio::awaitable<void> {
    auto msg = make("MESSAGE", 1, "<Query>x</Query>");
    msg.headers.push_back({"Content-Type", "Application/MANSCDP+xml"});
    auto r1 = co_await agent.Request(msg);
    // The ASSERT macros use a plain return, which a coroutine does not allow. Failures are
    // therefore checked with EXPECT and followed by co_return before the result is read.
    EXPECT_TRUE(r1.ok()) << r1.error().text();
    if (!r1.ok()) co_return;
    EXPECT_EQ(r1->status, 200);

    auto inv = make("INVITE", 2, "v=0\r\n");
    inv.headers.push_back({"Content-Type", "application/sdp"});
    auto r2 = co_await agent.Request(inv);
    EXPECT_TRUE(r2.ok());
    if (!r2.ok()) co_return;
    EXPECT_EQ(r2->status, 200);
    EXPECT_NE(r2->body.find("y=0200009999"), std::string::npos);
    EXPECT_NE(r2->to.find(";tag="), std::string::npos) << r2->to;

    // An ACK repeats the number of the INVITE it confirms, here 2, and gets no answer of its own.
    // That is why it goes through Send, while Request would wait for a reply.
    auto ack = make("ACK", 2, "");
    // The answer's To carries the tag added by the camera. Without it the later requests would not
    // belong to the established dialog.
    ack.Set("To", r2->to);
    auto err = co_await agent.Send(ack);
    EXPECT_TRUE(err.ok()) << err.text();

    auto info = make("INFO", 3, "PAUSE RTSP/1.0\nCSeq: 2\nPauseTime: now\n");
    info.Set("To", r2->to);
    auto r3 = co_await agent.Request(info);
    EXPECT_EQ(r3.ok() ? r3->status : 0, 200);

    auto bye = make("BYE", 4, "");
    bye.Set("To", r2->to);
    auto r4 = co_await agent.Request(bye);
    // A refusal still counts as a completed request: the result is ok and holds 486. The 0 stands
    // for a request that failed without any status.
    EXPECT_EQ(r4.ok() ? r4->status : 0, 486);
  }());
  EXPECT_EQ(sipp.Wait(), 0) << sipp.Errors();
}

TEST_P(AgentTest, RetransmittedInviteAnswerIsAcknowledgedAgain) {
  bool tcp = GetParam();
  AgentOptions o;
  o.listen_host = "127.0.0.1";
  o.port = gbtest::FreePort();
  Agent agent(o, nullptr);
  ASSERT_TRUE(agent.Start().udp.ok());
  gbtest::SippOptions so;
  so.scenario = "agent_lost_ack_uas.xml";
  so.tcp = tcp;
  gbtest::Sipp sipp(so);
  ASSERT_TRUE(sipp.WaitReady());
  OutgoingRequest inv;
  inv.method = "INVITE";
  inv.request_uri = "sip:34020000001320000001@127.0.0.1";
  inv.headers = {{"From", "<sip:34020000002000000001@127.0.0.1:5060>;tag=111222333"},
                 {"To", "<sip:34020000001320000001@127.0.0.1>"},
                 {"Call-ID", "1234567891"},
                 {"CSeq", "7 INVITE"},
                 {"Contact", "<sip:34020000002000000001@127.0.0.1:5060>"}};
  inv.transport = tcp ? "tcp" : "udp";
  inv.destination = "127.0.0.1:" + std::to_string(sipp.port());
  engine::util::RunSync([&]() -> asio::awaitable<void> {
    auto r = co_await agent.Request(inv);
    EXPECT_EQ(r.ok() ? r->status : 0, 200);
    if (!r.ok()) co_return;
    // Copying the INVITE keeps its Call-ID, From and destination. To gains the peer's tag and CSeq
    // keeps the number 7 with the method changed.
    OutgoingRequest ack = inv;
    ack.method = "ACK";
    ack.Set("To", r->to);
    ack.Set("CSeq", "7 ACK");
    auto err = co_await agent.Send(ack);
    EXPECT_TRUE(err.ok()) << err.text();
  }());
  // The test sends one ACK itself, so the scenario can succeed only if the agent acknowledges the
  // repeated answer on its own.
  EXPECT_EQ(sipp.Wait(), 0) << sipp.Errors();
}

INSTANTIATE_TEST_SUITE_P(Transports, AgentTest, ::testing::Values(false, true),
                         [](auto& info) { return info.param ? "TCP" : "UDP"; });

TEST(AgentTimeoutTest, SilentPeerGives408AndClosedPortGives503) {
  AgentOptions o;
  o.listen_host = "127.0.0.1";
  o.port = gbtest::FreePort();
  o.t1x64 = 1000ms;
  Agent agent(o, nullptr);
  ASSERT_TRUE(agent.Start().udp.ok());

  // A socket that reads nothing: the request is never answered.
  int silent = testsupport::BindLoopback(SOCK_DGRAM);
  ASSERT_GE(silent, 0);
  uint16_t silent_port = testsupport::PortOf(silent);
  uint16_t closed_port = gbtest::FreePort();

  auto make = [](uint16_t port) {
    OutgoingRequest r;
    r.method = "MESSAGE";
    r.request_uri = "sip:34020000001320000001@127.0.0.1";
    r.headers = {{"From", "<sip:34020000002000000001@127.0.0.1:5060>;tag=1"},
                 {"To", "<sip:34020000001320000001@127.0.0.1>"},
                 {"Call-ID", "42"},
                 {"CSeq", "1 MESSAGE"}};
    r.transport = "udp";
    r.destination = "127.0.0.1:" + std::to_string(port);
    return r;
  };
  engine::util::RunSync([&]() -> asio::awaitable<void> {
    auto t0 = std::chrono::steady_clock::now();
    auto r = co_await agent.Request(make(silent_port));
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(r->status, 408);
      // Marks the 408 as made by the agent itself, as the peer sent nothing.
      EXPECT_TRUE(r->local);
    }
    // The timeout is 1000 ms; the 100 ms of slack keep small timer differences from failing the
    // test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    auto c = co_await agent.Request(make(closed_port));
    EXPECT_TRUE(c.ok());
    if (c.ok()) {
      EXPECT_EQ(c->status, 503);
    }
  }());
  ::close(silent);
}

TEST(AgentTimeoutTest, StopFailsWaitingRequests) {
  AgentOptions o;
  o.listen_host = "127.0.0.1";
  o.port = gbtest::FreePort();
  auto agent = std::make_unique<Agent>(o, nullptr);
  ASSERT_TRUE(agent->Start().udp.ok());
  int silent = testsupport::BindLoopback(SOCK_DGRAM);
  ASSERT_GE(silent, 0);
  OutgoingRequest r;
  r.method = "MESSAGE";
  r.request_uri = "sip:1@127.0.0.1";
  r.headers = {{"From", "<sip:2@127.0.0.1>;tag=1"}, {"To", "<sip:1@127.0.0.1>"}, {"Call-ID", "1"}, {"CSeq", "1 MESSAGE"}};
  // No transport is set, and the request must still reach a datagram socket, so this also relies
  // on UDP as the default.
  r.destination = "127.0.0.1:" + std::to_string(testsupport::PortOf(silent));
  // Stops once the request has reached the silent peer: it is then surely waiting for an answer.
  std::string arrived;
  std::thread stopper([&] {
    // Limits the wait to 10 s. If nothing arrives the thread still goes on to Stop, so the request
    // below is released and the test fails by its checks instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    auto n = ::recv(silent, buf, sizeof buf, 0);
    if (n > 0) arrived.assign(buf, size_t(n));
    agent->Stop();
  });
  // The request's error text ("answered" when it got an answer).
  std::string got = engine::util::RunSync([&]() -> asio::awaitable<std::string> {
    auto res = co_await agent->Request(r);
    co_return res.ok() ? std::string("answered") : res.error().text();
  }());
  // The thread writes arrived, so it must be joined before the string is read. If nothing came,
  // the string is empty, substr(0, 8) returns an empty string and the comparison fails with its
  // message.
  stopper.join();
  EXPECT_EQ(arrived.substr(0, 8), "MESSAGE ") << "the request never reached the peer";
  EXPECT_EQ(got, "sip agent stopped");
  ::close(silent);
}

}  // namespace
