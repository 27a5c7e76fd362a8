// The plugin against sipp as the camera, over UDP and TCP signalling on loopback.
#include "plugins/gb28181/ptz.h"
#include "plugins/gb28181/pull_stream.h"
#include "plugins/gb28181/support/fixture.h"
#include "plugins/gb28181/support/sipp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

using namespace gbtest;
namespace gb = plugins::gb28181;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Stands in for the media side of the plugin: it notes what the plugin asks for and moves no
// media. Tests read the vectors after the plugin has run, so each access takes mu.
struct FakeReceiver : gb::MediaReceiver {
  std::mutex mu;
  std::vector<gb::ReceiveOptions> calls;
  int taken = 0;                  // how many of the first SSRCs asked about are in use
  std::vector<uint32_t> asked;
  std::set<uint32_t> inUse;       // an SSRC in use stays in use: a draw may repeat one
  // Reports the first `taken` distinct SSRCs as in use and any later new one as free. With taken =
  // 3 and draws A, B, A, C, D, the answers are true, true, true, true, false: the repeated A is
  // matched before the size check, so it does not use up a place. asked then holds five entries
  // and inUse three.
  bool HasSSRC(uint32_t ssrc) override {
    std::lock_guard lk(mu);
    asked.push_back(ssrc);
    if (inUse.count(ssrc)) return true;
    if (static_cast<int>(inUse.size()) >= taken) return false;
    inUse.insert(ssrc);
    return true;
  }
  // Finishes at once with a default Error, which the invite tests see as success. The inner block
  // releases mu before the coroutine returns.
  boost::asio::awaitable<engine::util::Error> Receive(gb::ReceiveOptions o) override {
    {
      std::lock_guard lk(mu);
      calls.push_back(o);
    }
    co_return engine::util::Error();
  }
};

// Logs Close and SetPaused calls in order, so a test can check both the paths and how often each
// was called. Exists answers false for every path, so no stream ever appears to be there already.
struct FakeStreams : gb::StreamHooks {
  std::mutex mu;
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, bool>> paused;
  bool Exists(const std::string&) override { return false; }
  void Close(const std::string& p) override {
    std::lock_guard lk(mu);
    closed.push_back(p);
  }
  void SetPaused(const std::string& p, bool v) override {
    std::lock_guard lk(mu);
    paused.emplace_back(p, v);
  }
};

// Moves a task's result into a slot shared with the test. The coroutine holds its own shared_ptr,
// so the slot outlives a test that stopped waiting. If the task throws, the slot stays empty and
// Await runs into its deadline.
template <class T>
asio::awaitable<void> Into(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  auto v = co_await std::move(task);
  out->emplace(std::move(v));
}

// A plugin serving SIP on a free loopback port.
class Server {
 public:
  // The port is picked first because both the config and addr() need it. The fakes are installed
  // before the caller's tweak runs, so a test can still override any of these options.
  explicit Server(gb::GB28181Config conf = {}, std::function<void(gb::GB28181Plugin::Options&)> tweak = {})
      : port_(FreePort()), f_(Prepare(std::move(conf), port_), [&](gb::GB28181Plugin::Options& o) {
          o.receiver = receiver;
          o.streams = streams;
          o.record_sweep = 20ms;
          if (tweak) tweak(o);
        }) {
    f_.plugin().StartServers();
  }
  PluginFixture& f() { return f_; }
  gb::GB28181Plugin& plugin() { return f_.plugin(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs the plugin until sipp ends; its exit status.
  int Finish(Sipp& sipp, std::chrono::milliseconds deadline = 30s) {
    // sipp is a separate process waiting for the plugin's replies, so the io_context has to keep
    // running here; blocking in Sipp::Wait would stall both sides.
    f_.RunUntil([&] { return sipp.Poll().has_value(); }, deadline);
    // A sipp still running at the deadline gives -1, which differs from the 0 that means every
    // call passed.
    return sipp.Poll().value_or(-1);
  }
  // Only queues the task: nothing of it runs until Await, Finish or RunUntil drives the
  // io_context. The result needs two dereferences, one for the shared_ptr and one for the
  // optional.
  template <class T>
  std::shared_ptr<std::optional<T>> Start(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(f_.io(), Into(std::move(task), out), asio::detached);
    return out;
  }
  // Returns false when the deadline passes with the slot still empty. Tests assert on it first,
  // since dereferencing an empty optional is undefined.
  template <class T>
  bool Await(const std::shared_ptr<std::optional<T>>& out, std::chrono::milliseconds deadline = 20s) {
    return f_.RunUntil([&] { return out->has_value(); }, deadline);
  }

  // Declared before f_, so both fakes exist when the fixture is built with the lambda that hands
  // them over, and are released only after it is destroyed.
  std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
  std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();

 private:
  static gb::GB28181Config Prepare(gb::GB28181Config c, uint16_t port) {
    if (c.ListenAddr != "0.0.0.0") c.ListenAddr = "127.0.0.1";
    c.SipPort = port;
    return c;
  }
  // Must stay above f_: members are initialised in declaration order, and f_'s initialiser reads
  // port_.
  uint16_t port_;
  PluginFixture f_;
};

// Options for sipp as the caller, sending its scenario to the plugin at `remote`.
SippOptions Uac(const std::string& scenario, bool tcp, const std::string& remote) {
  SippOptions o;
  o.scenario = scenario;
  o.tcp = tcp;
  o.remote = remote;
  return o;
}

// Options for sipp as the called side. `remote` stays empty, which marks a server scenario, and
// `calls` is the number of calls it handles in the run.
SippOptions Uas(const std::string& scenario, bool tcp, int calls = 1) {
  SippOptions o;
  o.scenario = scenario;
  o.tcp = tcp;
  o.calls = calls;
  return o;
}

}  // namespace

// Runs every flow once per signalling transport; the parameter is true for TCP. transport() gives
// the spelling the plugin stores in SipNetwork.
class FlowTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tcp() const { return GetParam(); }
  std::string transport() const { return tcp() ? "TCP" : "UDP"; }
};

TEST_P(FlowTest, RegisterWithDigest) {
  gb::GB28181Config conf;
  conf.Password = "12345678";
  Server s(conf);
  Sipp sipp(Uac("register_digest.xml", tcp(), s.addr()));
  ASSERT_EQ(s.Finish(sipp), 0) << sipp.Errors();
  auto d = s.plugin().Devices.Get(kDevice);
  ASSERT_TRUE(d);
  auto fields = (*d)->Get();
  EXPECT_EQ(fields.Status, "ONLINE");
  EXPECT_EQ(fields.SipNetwork, transport());
  EXPECT_EQ(fields.NetAddr, "127.0.0.1:" + std::to_string(sipp.port()));
  EXPECT_EQ(s.f().log.With("Unauthorized message, device not found").size(), 1u);
  EXPECT_EQ(s.f().log.With("OnRegister unauthorized").size(), 2u);
  // The nonce kept for the device must be gone once registration has succeeded.
  EXPECT_FALSE(s.plugin().DeviceNonce.Has(kDevice));
}

// Listening on every interface, the stack has a socket per interface; the device must hear
// from the one it registered with (a machine with only loopback passes trivially).
TEST_P(FlowTest, WildcardListenerQueriesFromTheRegisteredAddress) {
  gb::GB28181Config conf;
  conf.ListenAddr = "0.0.0.0";
  Server s(conf);
  Sipp reg(Uac("register_wildcard.xml", tcp(), s.addr()));
  // The registration has to be complete before the second device is queried, because the plugin
  // learns the host's transport from it.
  ASSERT_EQ(s.Finish(reg), 0) << reg.Errors();
  // A second device at the same host: queried through the transport its host registered on.
  Sipp uas(Uas("query_via_uas.xml", tcp()));
  ASSERT_TRUE(uas.WaitReady());
  auto d = s.f().AddDevice("34020000001110000002", "127.0.0.1:" + std::to_string(uas.port()), transport());
  s.plugin().syncChannels(d);
  EXPECT_EQ(s.Finish(uas), 0) << uas.Errors();
}

TEST_P(FlowTest, CatalogInGbkAndChannelNotifications) {
  gb::GB28181Config conf;
  conf.InviteMode = 0;
  conf.Ignores = {"34020000001320000099"};
  Server s(conf);
  // Has to exist before sipp runs, since one of the notified channels is expected to land in this
  // device's map instead of the sender's.
  auto other = s.f().AddDevice("34020000001110000002", "127.0.0.1:9");
  Sipp sipp(Uac("catalog_notify.xml", tcp(), s.addr()));
  ASSERT_EQ(s.Finish(sipp), 0) << sipp.Errors();
  auto d = *s.plugin().Devices.Get(kDevice);
  auto c1 = s.plugin().FindChannel(kDevice, "34020000001320000001");
  ASSERT_TRUE(c1);
  // The comparison is byte for byte on non-ASCII text, so a name left in another encoding fails
  // here.
  EXPECT_EQ(c1->Info().Name, "摄像头通道1");
  EXPECT_EQ(c1->Info().Manufacturer, "Hikvision");
  EXPECT_EQ(c1->Status(), "ON");
  EXPECT_EQ(s.f().log.With("channel offline").size(), 1u);
  EXPECT_EQ(s.f().log.With("channel online").size(), 1u);
  EXPECT_TRUE(other->channelMap.Has("34020000001320000002"));
  auto orphan = s.plugin().FindChannel(kDevice, "34020000001320000003");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->Info().Model, "Directory NVR");
  EXPECT_EQ(orphan->Status(), "NoParent");
  EXPECT_FALSE(d->channelMap.Has("34020000001320000099"));
  // The two are 0001 and the orphan 0003; 0002 went to the other device, and 0099 is listed in
  // conf.Ignores.
  EXPECT_EQ(d->channelMap.Len(), 2u);
}

TEST_P(FlowTest, PtzControl) {
  Server s;
  Sipp sipp(Uas("ptz_uas.xml", tcp()));
  // The plugin sends first in this flow, so sipp's port must be bound before anything is addressed
  // to it.
  ASSERT_TRUE(sipp.WaitReady());
  auto d = s.f().AddDevice(kDevice, "127.0.0.1:" + std::to_string(sipp.port()), transport());
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel});
  auto code = s.Start(s.plugin().Control(*c, gb::toPtzStr(1, 0x20, 0, 0)));
  ASSERT_TRUE(s.Await(code));
  EXPECT_EQ(**code, 200);
  EXPECT_EQ(s.Finish(sipp), 0) << sipp.Errors();
}

TEST_P(FlowTest, RecordInfoInThreePartsCompletesTheQuery) {
  Server s;
  Sipp sipp(Uas("record_uas.xml", tcp()));
  ASSERT_TRUE(sipp.WaitReady());
  auto d = s.f().AddDevice(kDevice, "127.0.0.1:" + std::to_string(sipp.port()), transport());
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel});
  // The window is one hour: 1700003600 - 1700000000 = 3600 seconds, starting at
  // 2023-11-14T22:13:20 UTC.
  auto res = s.Start(s.plugin().QueryRecord(*c, "1700000000", "1700003600"));
  ASSERT_TRUE(s.Await(res));
  ASSERT_TRUE((*res)->ok()) << (*res)->error().text();
  // Goes through the shared_ptr, the optional and the result to the list itself. The reference is
  // valid only while res is alive.
  auto& list = ***res;
  ASSERT_EQ(list.size(), 5u);
  std::string names;
  for (auto& r : list) names += r.Name;
  // Joining the names checks that nothing is lost or doubled and that the order holds across the
  // parts.
  EXPECT_EQ(names, "abcde");
  EXPECT_EQ(list[0].StartTime, "2023-11-15T06:00:00");
  EXPECT_EQ(s.Finish(sipp), 0) << sipp.Errors();
}

TEST_P(FlowTest, RecordQueryWithoutAnswerTimesOut) {
  Server s({}, [](gb::GB28181Plugin::Options& o) { o.record_query_timeout = 500ms; });
  Sipp sipp(Uas("record_silent_uas.xml", tcp()));
  ASSERT_TRUE(sipp.WaitReady());
  auto d = s.f().AddDevice(kDevice, "127.0.0.1:" + std::to_string(sipp.port()), transport());
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel});
  // Taken before the query is queued, so the measured time covers the whole 500 ms timeout. The
  // upper bound is Await's own deadline.
  auto t0 = std::chrono::steady_clock::now();
  auto res = s.Start(s.plugin().QueryRecord(*c, "1700000000", "1700003600"));
  ASSERT_TRUE(s.Await(res));
  ASSERT_FALSE((*res)->ok());
  EXPECT_EQ((*res)->error().text(), "query time out");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(s.Finish(sipp), 0) << sipp.Errors();
}

TEST_P(FlowTest, SynchronisationQueriesCatalogSubscribesAndAsksDeviceInfoOnce) {
  Server s;
  // Three calls, one each for the catalogue query, the subscription and the device info query.
  Sipp sipp(Uas("sync_uas.xml", tcp(), 3));
  ASSERT_TRUE(sipp.WaitReady());
  auto d = s.f().AddDevice(kDevice, "127.0.0.1:" + std::to_string(sipp.port()), transport());
  s.plugin().syncChannels(d);
  ASSERT_EQ(s.Finish(sipp), 0) << sipp.Errors();
  // sipp may exit before the plugin has handled its last response, so the loop runs on until the
  // log line appears. This also makes index 0 below valid.
  ASSERT_TRUE(s.f().RunUntil([&] { return !s.f().log.With("QueryDeviceInfo").empty(); }));
  EXPECT_EQ(s.f().log.With("QueryDeviceInfo").size(), 1u);
  EXPECT_NE(s.f().log.With("QueryDeviceInfo")[0].find("\"status code\":200"), std::string::npos);
  EXPECT_FALSE(d->Get().SubscriberCallID.empty());
  // A second synchronisation within two heartbeats does nothing.
  s.plugin().syncChannels(d);
  EXPECT_EQ(d->LastSyncTime(), s.f().now);
}

TEST_P(FlowTest, LiveInvitePauseAndBye) {
  Server s;
  Sipp sipp(Uas("invite_uas.xml", tcp()));
  ASSERT_TRUE(sipp.WaitReady());
  auto d = s.f().AddDevice(kDevice, "127.0.0.1:" + std::to_string(sipp.port()), transport());
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel});
  auto r = s.Start(s.plugin().Invite(c, gb::InviteOptions{}));
  ASSERT_TRUE(s.Await(r));
  EXPECT_EQ((*r)->first, 200);
  EXPECT_TRUE((*r)->second.ok()) << (*r)->second.text();
  EXPECT_EQ(c->State.load(), gb::kStateLive);
  const std::string path = kDevice + "/" + kChannel;
  {
    // The lock is confined to this block: running the io_context with mu held would deadlock if
    // the plugin called the fake on this thread.
    std::lock_guard lk(s.receiver->mu);
    ASSERT_EQ(s.receiver->calls.size(), 1u);
    auto& o = s.receiver->calls[0];
    EXPECT_EQ(o.stream_path, path);
    EXPECT_EQ(o.port_setting, "tcp:58200");
    EXPECT_EQ(o.ssrc, 200009999u);
    EXPECT_FALSE(o.playback);
  }
  EXPECT_TRUE(s.plugin().PullStreams.Has(path));

  auto again = s.Start(s.plugin().Invite(c, gb::InviteOptions{}));
  ASSERT_TRUE(s.Await(again));
  // A second invite on a channel that is already live is answered with 304 instead of starting
  // another stream.
  EXPECT_EQ((*again)->first, 304);

  auto paused = s.Start(s.plugin().Pause(path));
  ASSERT_TRUE(s.Await(paused));
  EXPECT_EQ(**paused, 200);
  auto bye = s.Start(s.plugin().Bye(*c, ""));
  ASSERT_TRUE(s.Await(bye));
  EXPECT_EQ(**bye, 200);
  EXPECT_EQ(c->State.load(), gb::kStateIdle);
  EXPECT_FALSE(s.plugin().PullStreams.Has(path));
  {
    std::lock_guard lk(s.streams->mu);
    // Equality with a one-element vector also proves that the stream was closed exactly once.
    EXPECT_EQ(s.streams->closed, std::vector<std::string>{path});
    ASSERT_EQ(s.streams->paused.size(), 1u);
    EXPECT_EQ(s.streams->paused[0], std::make_pair(path, true));
  }
  auto none = s.Start(s.plugin().Bye(*c, ""));
  ASSERT_TRUE(s.Await(none));
  // The first Bye removed the pull stream, so there is nothing left to end.
  EXPECT_EQ(**none, 404);
  EXPECT_EQ(s.Finish(sipp), 0) << sipp.Errors();
}

TEST_P(FlowTest, BusyDeviceIsInvitedAgainInPrePullMode) {
  Server s({}, [](gb::GB28181Plugin::Options& o) { o.invite_retry_delay = 200ms; });
  // Held by pointer so that this sipp can be destroyed mid-test, freeing its port for the second
  // one.
  auto busy = std::make_unique<Sipp>(Uas("invite_busy_uas.xml", tcp()));
  ASSERT_TRUE(busy->WaitReady());
  uint16_t port = busy->port();
  auto d = s.f().AddDevice(kDevice, "127.0.0.1:" + std::to_string(port), transport());
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel});
  auto r = s.Start(s.plugin().Invite(c, gb::InviteOptions{}));
  ASSERT_TRUE(s.Await(r));
  EXPECT_EQ((*r)->first, 486);
  // A refusal by the device is reported through the code alone; the Error stays ok.
  EXPECT_TRUE((*r)->second.ok());
  EXPECT_EQ(c->State.load(), gb::kStateIdle);
  ASSERT_EQ(s.Finish(*busy), 0) << busy->Errors();
  busy.reset();

  auto opts = Uas("invite_udp_uas.xml", tcp());
  // The device was entered with this address, so the retries reach the second sipp only on the
  // same port.
  opts.local_port = port;
  Sipp accept(opts);
  // The retries run every 200 ms until the camera accepts.
  ASSERT_TRUE(s.f().RunUntil([&] { return c->State.load() == gb::kStateLive; }, 20s)) << accept.Errors();
  {
    std::lock_guard lk(s.receiver->mu);
    // One call in total: the refused invite never got as far as the receiver.
    ASSERT_EQ(s.receiver->calls.size(), 1u);
    EXPECT_EQ(s.receiver->calls[0].port_setting, "udp:58200");
    EXPECT_EQ(s.receiver->calls[0].ssrc, 200001111u);
  }
  EXPECT_EQ(s.f().log.With("Device not support tcp").size(), 1u);
  EXPECT_EQ(s.Finish(accept), 0) << accept.Errors();
}

TEST_P(FlowTest, LiveInviteDrawsAnotherSSRCWhileTheOfferedOneIsInUse) {
  Server s;
  // Set before the io_context runs the invite, as HasSSRC compares against it on every draw.
  s.receiver->taken = 3;
  Sipp sipp(Uas("invite_uas.xml", tcp()));
  ASSERT_TRUE(sipp.WaitReady());
  auto d = s.f().AddDevice(kDevice, "127.0.0.1:" + std::to_string(sipp.port()), transport());
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel});
  auto r = s.Start(s.plugin().Invite(c, gb::InviteOptions{}));
  ASSERT_TRUE(s.Await(r));
  EXPECT_EQ((*r)->first, 200);
  std::vector<uint32_t> asked;
  std::set<uint32_t> inUse;
  {
    std::lock_guard lk(s.receiver->mu);
    asked = s.receiver->asked;
    inUse = s.receiver->inUse;
  }
  // Three draws were in use; a fourth (or more, when a draw repeated one of them) found a free one.
  ASSERT_EQ(inUse.size(), 3u);
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(inUse.count(asked.back()), 0u);
  std::string offer;
  // Keeps the last matching line, the offer sent most recently.
  for (auto& l : s.f().log.Lines()) {
    if (l.find("SIP->Invite:") != std::string::npos) offer = l;
  }
  ASSERT_FALSE(offer.empty());
  // The offer carries the SSRC padded to ten digits: 200009999 becomes y=0200009999.
  auto y = [](uint32_t ssrc) { return "y=" + fmt::format("{:010}", ssrc); };
  EXPECT_NE(offer.find(y(asked.back())), std::string::npos) << offer;
  for (uint32_t used : inUse) EXPECT_EQ(offer.find(y(used)), std::string::npos) << "offered an SSRC in use";
  // The device's scenario ends the call with a pause and a BYE.
  const std::string path = kDevice + "/" + kChannel;
  auto paused = s.Start(s.plugin().Pause(path));
  ASSERT_TRUE(s.Await(paused));
  auto bye = s.Start(s.plugin().Bye(*c, ""));
  ASSERT_TRUE(s.Await(bye));
  EXPECT_EQ(**bye, 200);
  EXPECT_EQ(s.Finish(sipp), 0) << sipp.Errors();
}

TEST_P(FlowTest, RingingWithoutAnswerIsCancelledAfterTheInviteTimeout) {
  gb::GB28181Config conf;
  conf.InviteMode = 0;
  conf.InviteTimeout = 500ms;
  Server s(conf);
  Sipp sipp(Uas("invite_ringing_uas.xml", tcp()));
  ASSERT_TRUE(sipp.WaitReady());
  auto d = s.f().AddDevice(kDevice, "127.0.0.1:" + std::to_string(sipp.port()), transport());
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel});
  auto r = s.Start(s.plugin().Invite(c, gb::InviteOptions{}));
  ASSERT_TRUE(s.Await(r));
  EXPECT_EQ((*r)->first, 408);
  EXPECT_EQ(c->State.load(), gb::kStateIdle);
  // A timed-out invite must leave no pull stream behind, just as the state must return to idle.
  EXPECT_FALSE(s.plugin().PullStreams.Has(kDevice + "/" + kChannel));
  EXPECT_EQ(s.Finish(sipp), 0) << sipp.Errors();
}

// The generator names the instances after the transport, for example
// Transports/FlowTest.PtzControl/TCP, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(Transports, FlowTest, ::testing::Values(false, true),
                         [](auto& info) { return info.param ? "TCP" : "UDP"; });
