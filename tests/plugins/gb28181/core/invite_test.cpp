// Invites when no media receiver is set: nothing can carry the media, so nothing is sent.
#include "plugins/gb28181/support/fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace gb = plugins::gb28181;
namespace asio = boost::asio;
using namespace gbtest;

namespace invitetest {
asio::awaitable<void> InviteInto(gb::GB28181Plugin& p, std::shared_ptr<gb::Channel> c,
                                 std::optional<std::pair<int, engine::util::Error>>& out) {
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
  ASSERT_TRUE(f.RunUntil([&] { return out.has_value(); }));
  EXPECT_EQ(out->first, 500);
  EXPECT_EQ(out->second.text(), "no media receiver");
  EXPECT_EQ(c->State.load(), gb::kStateIdle);
  EXPECT_EQ(d->SN(), 0) << "no request was made";
  EXPECT_FALSE(f.plugin().PullStreams.Has(kDevice + "/" + kChannel));
}
