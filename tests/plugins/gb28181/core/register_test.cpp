/*
 * Drives device registration end to end: a fixture sends REGISTER messages to the plugin, and the
 * tests look at the reply, the device registry and the log. Without credentials in the
 * configuration a device is stored at once; with them it first gets a 401 with a nonce and must
 * send back a digest made from it. The helpers build those messages and pick the nonce out of the
 * challenge, so a test with authentication has to send a plain REGISTER before it can answer.
 * Refresh, unregistering and a device restored after a restart follow the same path.
 */
#include "plugins/gb28181/support/fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace gbtest;
namespace gb = plugins::gb28181;

namespace {
std::string Header(const sip::Reply& r, const std::string& name) {
  for (auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<none>";
}

// Accepts a challenge just in the full expected form with a 32-character nonce, and gives an empty
// string otherwise, so a changed realm or algorithm also shows up as a missing nonce.
std::string Nonce(const sip::Reply& r) {
  std::string h = Header(r, "WWW-Authenticate");
  const std::string head = R"(Digest realm="3402000000",algorithm=MD5,nonce=")";
  if (!Like(h, head + std::string(32, '#') + "\"")) return "";
  return h.substr(head.size(), 32);
}

DeviceMsg Register(const std::string& auth = "", const std::string& expires = "3600") {
  DeviceMsg m;
  m.method = "REGISTER";
  m.expires = expires;
  m.authorization = auth;
  return m;
}

// The same user, nonce and uri go into the header and into the hash. A wrong password therefore
// changes nothing but the response value.
std::string Auth(const std::string& user, const std::string& password, const std::string& nonce) {
  const std::string uri = "sip:34020000002000000001@3402000000";
  return "Digest username=\"" + user + "\", realm=\"3402000000\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", response=\"" + DigestResponse(user, "3402000000", password, nonce, uri) + "\", algorithm=MD5";
}

// Setting these credentials is what makes the plugin challenge a REGISTER; a default fixture
// accepts it directly.
gb::GB28181Config AuthConf() {
  gb::GB28181Config c;
  c.Username = "admin";
  c.Password = "12345678";
  return c;
}
}  // namespace

namespace {
// A local wall-clock instant given by its calendar fields (mktime: independent of the code under
// test).
gb::Time LocalTime(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2024-01 is stored as 124 and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // -1 lets mktime decide whether daylight saving applies, so the calendar fields hold in whatever
  // zone the test runs.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
}  // namespace

TEST(RegisterTest, WithoutAuthenticationStoresDevice) {
  PluginFixture f;
  // The clock is set before sending because the Date header, the registration time and the
  // synchronisation time are all compared with it.
  f.now = LocalTime(2024, 1, 2, 3, 4, 5);
  auto r = f.Send(Register());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->phrase, "OK");
  EXPECT_TRUE(Like(r->to_tag, "#########"));
  EXPECT_EQ(Header(*r, "Expires"), "3600");
  EXPECT_EQ(Header(*r, "Date"), "2024-01-02T03:04:05");  // local time, no zone

  auto d = f.plugin().Devices.Get(kDevice);
  ASSERT_TRUE(d);
  auto fields = (*d)->Get();
  EXPECT_EQ(fields.Status, "REGISTER");
  EXPECT_EQ(fields.Addr.uri, "sip:" + kDevice + "@3402000000");
  EXPECT_EQ(fields.NetAddr, "127.0.0.1:15060");
  EXPECT_EQ(fields.SipNetwork, "UDP");
  EXPECT_EQ(fields.SipIP, "127.0.0.1");
  EXPECT_EQ(fields.MediaIP, "127.0.0.1");
  EXPECT_EQ(fields.RegisterTime, f.now);
  // The synchronisation started (its send fails: no transport here).
  EXPECT_EQ((*d)->LastSyncTime(), f.now);
  ASSERT_EQ(f.log.With("StoreDevice").size(), 1u);
  EXPECT_NE(f.log.With("StoreDevice")[0].find(R"("deviceIp":"127.0.0.1:15060","servIp":"127.0.0.1","sipIP":"127.0.0.1","mediaIp":"127.0.0.1")"),
            std::string::npos);
}

TEST(RegisterTest, DigestChallengeReusesNonceUntilSuccess) {
  PluginFixture f(AuthConf());
  auto first = f.Send(Register());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  EXPECT_EQ(first->phrase, "Unauthorized");
  std::string nonce = Nonce(*first);
  ASSERT_FALSE(nonce.empty()) << Header(*first, "WWW-Authenticate");

  // A repeated or failed attempt must keep the nonce: a device may still be answering the first
  // challenge when its next REGISTER arrives.
  auto again = f.Send(Register());
  EXPECT_EQ(Nonce(*again), nonce);
  auto wrong = f.Send(Register(Auth(kDevice, "wrong", nonce)));
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(Nonce(*wrong), nonce);
  EXPECT_FALSE(f.plugin().Devices.Has(kDevice));

  auto ok = f.Send(Register(Auth(kDevice, "12345678", nonce)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(f.plugin().Devices.Has(kDevice));
  // Success uses the nonce up, so the next plain REGISTER is challenged with a new one.
  EXPECT_FALSE(f.plugin().DeviceNonce.Has(kDevice));

  auto later = f.Send(Register());
  std::string fresh = Nonce(*later);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, nonce);
}

TEST(RegisterTest, DigestUserNameRule) {
  struct Case {
    const char* name;
    std::string header_user;  // username in the Authorization header
    std::string digest_user;  // user name the device hashed with
    int want;
  } cases[] = {
      {"own id hashed with own id", kDevice, kDevice, 200},
      {"own id hashed with configured name", kDevice, "admin", 401},
      {"configured name", "admin", "admin", 200},
      {"other name is replaced by configured name", "guest", "admin", 200},
      {"other name hashed with itself", "guest", "guest", 401},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fixture, so no nonce or stored device carries over from the case
    // before.
    PluginFixture f(AuthConf());
    std::string nonce = Nonce(*f.Send(Register()));
    const std::string uri = "sip:34020000002000000001@3402000000";
    // Built by hand because Auth puts one name in both places, while these cases need the header
    // name and the hashed name to differ. A header naming the device's own id is checked with that
    // id; for another name the configured "admin" is used, which is why "guest" hashed with
    // "admin" passes.
    std::string auth = "Digest username=\"" + c.header_user + "\", realm=\"3402000000\", nonce=\"" + nonce +
                       "\", uri=\"" + uri + "\", response=\"" +
                       DigestResponse(c.digest_user, "3402000000", "12345678", nonce, uri) + "\", algorithm=MD5";
    EXPECT_EQ(f.Send(Register(auth))->status, c.want);
  }
}

TEST(RegisterTest, RequestsThatGetNoAnswer) {
  struct Case {
    const char* name;
    DeviceMsg msg;
    const char* log;
  } cases[] = {
      {"no From user", [] { auto m = Register(); m.user = ""; return m; }(), "OnRegister"},
      {"no Expires", Register("", ""), "OnRegister"},
      {"Expires not a number", Register("", "abc"), "OnRegister"},
      {"Expires negative", Register("", "-1"), "OnRegister"},
      {"Expires past 32 bits", Register("", "4294967296"), "OnRegister"},
      {"Expires as a date", Register("", "Thu, 01 Dec 2033 16:00:00 GMT"), "OnRegister"},
      {"short id", [] { auto m = Register(); m.user = "3402000000111000000"; return m; }(), "Wrong GB-28181"},
      {"unregister unknown device", Register("", "0"), "OnRegister"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginFixture f;
    // No reply at all is expected here, not an error status. The log check shows that the message
    // did reach the handler. 4294967296 is 2^32, one more than 32 bits can hold, and the short id
    // has 19 digits instead of 20.
    EXPECT_FALSE(f.Send(c.msg));
    EXPECT_FALSE(f.log.With(c.log).empty());
    EXPECT_EQ(f.plugin().Devices.Len(), 0u);
  }
  // The stack keeps the text of a value it could read as a date; one it refused is not kept.
  PluginFixture f;
  f.Send(Register("", "Thu, 01 Dec 2033 16:00:00 GMT"));
  f.Send(Register("", "abc"));
  auto lines = f.log.With("OnRegister");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("error":"wrong expire header value \"Expires: Thu, 01 Dec 2033 16:00:00 GMT\"")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("error":"wrong expire header value \"Expires: )"), std::string::npos) << lines[1];
}

TEST(RegisterTest, UnregisterAndRefresh) {
  PluginFixture f;
  ASSERT_EQ(f.Send(Register())->status, 200);
  // Holding this pointer across the refresh shows that the existing device object is updated, not
  // replaced by a new one.
  auto d = *f.plugin().Devices.Get(kDevice);
  auto registered = f.now;

  f.now += std::chrono::minutes(1);
  auto m = Register();
  m.source = "127.0.0.1:25060";
  ASSERT_EQ(f.Send(m)->status, 200);
  auto fields = d->Get();
  EXPECT_EQ(fields.NetAddr, "127.0.0.1:25060");
  // A refresh moves UpdateTime and the network address but leaves the first registration time
  // alone.
  EXPECT_EQ(fields.RegisterTime, registered);
  EXPECT_EQ(fields.UpdateTime, f.now);
  EXPECT_EQ(f.log.With("RecoverDevice").size(), 1u);

  // Expires 0 means unregister. It is answered because the device is known; for an unknown one
  // there is no reply.
  auto bye = f.Send(Register("", "0"));
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->status, 200);
  EXPECT_FALSE(f.plugin().Devices.Has(kDevice));
  EXPECT_EQ(f.log.With("Unregister Device").size(), 1u);
}

// A camera whose server restarted registers again on a new call (new Call-ID, new port) without
// unregistering first; and its keepalive may overtake our 200 to it.
TEST(RegisterTest, RestoredDeviceRegistersOnANewCallAndItsKeepaliveIsServed) {
  PluginFixture f;
  auto d = std::make_shared<gb::Device>(kDevice, &f.plugin(), engine::log::Logger());
  // Stands for a device loaded from the saved list: it is in the registry but has no address until
  // it is heard from.
  d->SetStatus(gb::DeviceRecoverStatus);
  d->addOrUpdateChannel({.DeviceID = "34020000001320000001"});
  f.plugin().Devices.Set(kDevice, d);
  auto m = Register();
  m.source = "127.0.0.1:45060";
  m.call_id = "after-restart@camera";
  ASSERT_EQ(f.Send(m)->status, 200);
  DeviceMsg keepalive;
  keepalive.source = m.source;
  keepalive.call_id = "keepalive@camera";
  keepalive.body = "<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>2</SN><DeviceID>" + kDevice +
                   "</DeviceID><Status>OK</Status></Notify>";
  ASSERT_EQ(f.Send(keepalive)->status, 200);
  // The restored object itself must stay in the registry, since its channel list would be lost
  // with a replacement.
  EXPECT_EQ(*f.plugin().Devices.Get(kDevice), d);
  auto fields = d->Get();
  EXPECT_EQ(fields.Status, "ONLINE");
  EXPECT_EQ(fields.NetAddr, "127.0.0.1:45060");
  EXPECT_EQ(fields.LastKeepaliveAt, f.now);
  EXPECT_EQ(d->GetChannels().size(), 1u);
}
