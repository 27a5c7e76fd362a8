// Invites when no media receiver is set: nothing can carry the media, so nothing is sent.
#include "plugins/gb28181/pull_stream.h"
#include "plugins/gb28181/support/fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace gb = plugins::gb28181;
namespace asio = boost::asio;
using namespace gbtest;

namespace invitetest {
// A detached coroutine has no one to return its result to, so it is written to out, and the test
// polls out while it runs the io context. The plugin and out are held by reference and must
// outlive the coroutine; the channel is taken by value so that the coroutine owns a share of it.
asio::awaitable<void> InviteInto(gb::GB28181Plugin& p, std::shared_ptr<gb::Channel> c,
                                 std::optional<std::pair<int, engine::util::Error>>& out) {
  // Default options have no time range, which makes this a live invite.
  gb::InviteOptions opt;
  auto r = co_await p.Invite(std::move(c), opt);
  out = r;
}
}  // namespace invitetest

TEST(InviteTest, WithoutReceiverFailsAtOnceAndLeavesTheChannelIdle) {
  gb::GB28181Config conf;
  conf.InviteMode = 1;  // pre-pull would retry a failed live invite
  PluginFixture f(conf);
  auto d = f.AddDevice();
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel});
  std::optional<std::pair<int, engine::util::Error>> out;
  asio::co_spawn(f.io(), invitetest::InviteInto(f.plugin(), c, out), asio::detached);
  // The coroutine advances while RunUntil drives the io context, so out is still empty before this
  // call.
  ASSERT_TRUE(f.RunUntil([&] { return out.has_value(); }));
  EXPECT_EQ(out->first, 500);
  EXPECT_EQ(out->second.text(), "no media receiver");
  EXPECT_EQ(c->State.load(), gb::kStateIdle);
  // A serial number still at 0 shows that the failure came before any request was built, not after
  // one was sent.
  EXPECT_EQ(d->SN(), 0) << "no request was made";
  EXPECT_FALSE(f.plugin().PullStreams.Has(kDevice + "/" + kChannel));
}

namespace invitetest {
// Its presence gets an invite past the "no media receiver" check, so that the invite fails on the
// missing device address instead. Receive is never reached in these tests for that reason.
struct UnusedReceiver : gb::MediaReceiver {
  asio::awaitable<engine::util::Error> Receive(gb::ReceiveOptions) override { co_return engine::util::Error(); }
};

// A device known from the device file but not heard from yet: every invite of its channels
// fails at once ("device has no address"), as with a camera that refuses at once.
std::shared_ptr<gb::Device> AddressLessDevice(PluginFixture& f) {
  // No address is set on the device, which is what makes its invites fail without any waiting.
  auto d = std::make_shared<gb::Device>(kDevice, &f.plugin(), engine::log::Logger());
  f.plugin().Devices.Set(kDevice, d);
  return d;
}

// Same pattern as InviteInto: the code goes to out, and the call is held by value so that it lives
// until Bye returns.
asio::awaitable<void> ByeInto(std::shared_ptr<gb::PullStream> ps, std::optional<int>& out) {
  out = co_await ps->Bye();
}

gb::GB28181Config PrePull() {
  gb::GB28181Config conf;
  conf.InviteMode = 1;
  return conf;
}
}  // namespace invitetest

// A failed invite leaves a task waiting to retry, and a second trigger must not add another one.
// With a delay of one hour no retry can fire during the test, so ten triggers give exactly ten
// "Invite" log lines and one waiting task.
TEST(InviteRetryTest, RepeatedTriggersKeepOneRetryPerChannel) {
  PluginFixture f(invitetest::PrePull(), [](gb::GB28181Plugin::Options& o) {
    o.receiver = std::make_shared<invitetest::UnusedReceiver>();
    o.invite_retry_delay = std::chrono::hours(1);
  });
  auto d = invitetest::AddressLessDevice(f);
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel, .Status = "ON"});
  // Ten keepalives find the channel idle, each invite fails.
  for (size_t i = 1; i <= 10; ++i) {
    f.plugin().TryAutoInvite(c, gb::InviteOptions{});
    // Waits for the i-th attempt to be logged before the next trigger, so that the attempts are
    // counted one by one.
    ASSERT_TRUE(f.RunUntil([&] { return f.log.With("Invite").size() == i; }));
  }
  // Polled instead of read once, because the task of the last failed invite may still be
  // finishing.
  EXPECT_TRUE(f.RunUntil([&] { return f.plugin().RunningTasks() == 1; }))
      << f.plugin().RunningTasks() << " tasks wait to retry";
  EXPECT_EQ(c->State.load(), gb::kStateIdle);
}

TEST(InviteRetryTest, RetriesEndWhenTheDeviceOrTheChannelIsGone) {
  struct Case {
    const char* name;
    // The device pointer is passed by reference so that a case can drop the test's own share of
    // it.
    std::function<void(PluginFixture&, std::shared_ptr<gb::Device>&)> remove;
  } cases[] = {
      {"device unregistered", [](PluginFixture& f, auto&) { f.plugin().Devices.Delete(kDevice); }},
      {"device released", [](PluginFixture& f, auto& d) {
         f.plugin().Devices.Delete(kDevice);
         d.reset();
       }},
      {"channel deleted by the device", [](PluginFixture&, auto& d) { d->channelMap.Delete(kChannel); }},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    PluginFixture f(invitetest::PrePull(), [](gb::GB28181Plugin::Options& o) {
      o.receiver = std::make_shared<invitetest::UnusedReceiver>();
      // Short enough for several attempts to happen before the removal.
      o.invite_retry_delay = std::chrono::milliseconds(10);
    });
    auto d = invitetest::AddressLessDevice(f);
    // The test holds the channel until the end of the round, so retries have to stop because of
    // the removal, not because the channel object was destroyed.
    auto c = d->addOrUpdateChannel({.DeviceID = kChannel, .Status = "ON"});
    f.plugin().TryAutoInvite(c, gb::InviteOptions{});
    // Three attempts mean the first one and two repeats, which proves that the retry loop runs
    // before it is cut off.
    ASSERT_TRUE(f.RunUntil([&] { return f.log.With("Invite").size() >= 3; })) << "retrying";
    cs.remove(f, d);
    EXPECT_TRUE(f.RunUntil([&] { return f.plugin().RunningTasks() == 0; }, std::chrono::seconds(10)))
        << "still retrying after " << f.log.With("Invite").size() << " attempts";
  }
}

// The channel's state belongs to whichever live call is current. The old call is built by hand
// from a 200 answer, and the state is then set to inviting as a newer invite would do; if Bye of
// the old call reset it to idle, the channel would look free in the middle of that invite.
TEST(InviteRaceTest, ByeOfAnOldDialogLeavesTheChannelsNewInviteAlone) {
  PluginFixture f;
  auto d = invitetest::AddressLessDevice(f);
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel, .Status = "ON"});
  sip::Response answer;
  answer.status = 200;
  answer.call_id = "old-call";
  auto old = std::make_shared<gb::PullStream>(gb::InviteOptions{}, c, d, sip::OutgoingRequest{}, answer);
  c->State.store(gb::kStateInviting);  // a new live invite of the channel is under way
  std::optional<int> code;
  asio::co_spawn(f.io(), invitetest::ByeInto(old, code), asio::detached);
  // The code itself is not checked; it just shows that Bye has finished.
  ASSERT_TRUE(f.RunUntil([&] { return code.has_value(); }));
  EXPECT_EQ(c->State.load(), gb::kStateInviting);
}

TEST(SyncTest, DeviceInfoQueriesEndWhenTheDeviceUnregisters) {
  // A unit of one minute keeps the device-info loop waiting, so a single task remains when the
  // device unregisters.
  PluginFixture f({}, [](gb::GB28181Plugin::Options& o) { o.query_device_info_unit = std::chrono::minutes(1); });
  DeviceMsg reg;
  reg.method = "REGISTER";
  reg.expires = "3600";
  auto answer = f.Send(reg);
  ASSERT_TRUE(answer && answer->status == 200);
  // Catalog and subscription fail at once (no transport here); the device-info loop waits.
  ASSERT_TRUE(f.RunUntil([&] { return f.plugin().RunningTasks() == 1; }));
  // In SIP an Expires of 0 takes the registration back, and the waiting loop has to end with it.
  reg.expires = "0";
  answer = f.Send(reg);
  ASSERT_TRUE(answer && answer->status == 200);
  EXPECT_TRUE(f.RunUntil([&] { return f.plugin().RunningTasks() == 0; }));
}

namespace invitetest {
// The engine's registry holding at most one stream, under any path.
struct OneStream : gb::StreamHooks {
  // Zero stands for no stream. Both Exists and Identity read this one number, so changing it
  // switches the whole registry at once.
  std::atomic<uintptr_t> id{0};
  bool Exists(const std::string&) override { return id.load() != 0; }
  void Close(const std::string&) override {}
  void SetPaused(const std::string&, bool) override {}
  uintptr_t Identity(const std::string&) override { return id.load(); }
};
}  // namespace invitetest

// Two streams can use the same path one after the other, so a close is matched by stream id and
// not by path alone.
TEST(InviteRaceTest, CloseOfAnOldStreamLeavesTheNewCallOnItsPath) {
  auto streams = std::make_shared<invitetest::OneStream>();
  PluginFixture f({}, [&](gb::GB28181Plugin::Options& o) { o.streams = streams; });
  auto d = invitetest::AddressLessDevice(f);
  auto c = d->addOrUpdateChannel({.DeviceID = kChannel, .Status = "ON"});
  const std::string path = kDevice + "/" + kChannel;
  auto call = std::make_shared<gb::PullStream>(gb::InviteOptions{}, c, d, sip::OutgoingRequest{}, sip::Response{});
  // Ties the call to stream 2; the late close below carries 1, does not match, and must leave the
  // entry in place.
  call->SetStreamID(2);
  f.plugin().PullStreams.Set(path, call);
  streams->id = 2;  // the new call's stream holds the path
  f.plugin().OnStreamClose(path, 1);  // the old stream's close comes late
  EXPECT_TRUE(f.plugin().PullStreams.Has(path));
  // The registry loses the stream before its close is reported, and this time the id matches, so
  // the entry goes.
  streams->id = 0;
  f.plugin().OnStreamClose(path, 2);
  EXPECT_FALSE(f.plugin().PullStreams.Has(path));
}
