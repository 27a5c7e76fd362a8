/*
 * Covers the device registry: its JSON form and saved file, the periodic status check, request
 * building, and the rules for inviting a channel. Tests add devices through a fixture that holds
 * two clocks, a wall clock for displayed and saved times and a monotonic one for silence and sync
 * intervals, and move either by hand. Devices own their channels, and requests and invites for a
 * channel depend on the state of both. Some tests call one device from several threads to show
 * that sequence numbers and status stay consistent.
 */
#include "plugins/gb28181/pull_stream.h"
#include "plugins/gb28181/registry_json.h"
#include "plugins/gb28181/support/fixture.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace gbtest;
namespace gb = plugins::gb28181;
using namespace std::chrono;
using testsupport::ReadFile;

namespace {
// Sets the process-wide time zone for a scope and unsets TZ at its end. tzset is needed after each
// change for the C library to take it up.
struct Zone {
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    unsetenv("TZ");
    tzset();
  }
};

}  // namespace

TEST(RegistryJsonTest, DeviceAndChannelForms) {
  // In a POSIX TZ value the sign is reversed: "CST-8" lies eight hours east of UTC, so 1700000000
  // prints as 06:13:20+08:00.
  Zone z("CST-8");
  PluginFixture f;
  // The 250 ms show that fractions lose their trailing zeros: the text has ".25".
  f.now = gb::Time{seconds(1700000000)} + milliseconds(250);
  auto d = f.AddDevice();
  d->SetSN(4);
  d->Update([](gb::DeviceFields& x) {
    x.Name = "<cam & co>";
    x.Manufacturer = "Acme";
  });
  // The channel ending in 2 is added first, yet the output is sorted by id. The invalid byte \xff
  // turns into the replacement character, and U+2028 in the other name is written as an escape.
  d->addOrUpdateChannel({.DeviceID = "34020000001320000002", .Name = "b\xff", .Port = 5061, .Status = "ON"});
  d->addOrUpdateChannel({.DeviceID = "34020000001320000001", .ParentID = kDevice, .Name = "a\xe2\x80\xa8"});
  (*d->channelMap.Get("34020000001320000001"))->State.store(2);

  // The order of keys is part of the format: channel keys are alphabetical, device keys are not.
  // LiveStatus carries the channel's State, and a time that was never set prints as year 1.
  EXPECT_EQ(gb::MarshalJSON(*d),
            R"({"Channels":[)"
            R"({"Address":"","CivilCode":"","DeviceID":"34020000001320000001","GpsTime":"0001-01-01T00:00:00Z","Latitude":"","LiveStatus":2,"LiveSubSP":"","Longitude":"","Manufacturer":"","Model":"","Name":"a\u2028","Owner":"","ParentID":"34020000001110000001","Parental":0,"Port":0,"RegisterWay":0,"SafetyWay":0,"Secrecy":0,"Status":""},)"
            R"({"Address":"","CivilCode":"","DeviceID":"34020000001320000002","GpsTime":"0001-01-01T00:00:00Z","Latitude":"","LiveStatus":0,"LiveSubSP":"","Longitude":"","Manufacturer":"","Model":"","Name":"b�","Owner":"","ParentID":"","Parental":0,"Port":5061,"RegisterWay":0,"SafetyWay":0,"Secrecy":0,"Status":"ON"}],)"
            R"("ID":"34020000001110000001","Name":"\u003ccam \u0026 co\u003e","Manufacturer":"Acme","Model":"","Owner":"",)"
            R"("RegisterTime":"2023-11-15T06:13:20.25+08:00","UpdateTime":"2023-11-15T06:13:20.25+08:00",)"
            R"("LastKeepaliveAt":"0001-01-01T00:00:00Z","Status":"REGISTER","SN":4,"SipIP":"127.0.0.1","MediaIP":"127.0.0.1",)"
            R"("NetAddr":"127.0.0.1:15060","GpsTime":"0001-01-01T00:00:00Z","Longitude":"","Latitude":"","SipNetwork":"UDP"})");

  // A device without channels writes null, not an empty array. Comparing rfind from position 0
  // with 0 tests for a prefix.
  gb::Device empty("34020000001110000005", &f.plugin(), engine::log::Logger());
  EXPECT_EQ(gb::MarshalJSON(empty).rfind(R"({"Channels":null,"ID":"34020000001110000005",)", 0), 0u);
}

TEST(RegistryJsonTest, DeviceListFileRoundTripAndValidity) {
  PluginFixture f;
  auto fresh = f.AddDevice("34020000001110000001");
  f.AddDevice("34020000001110000002");
  fresh->addOrUpdateChannel({.DeviceID = kChannel});
  fresh->SetSN(9);
  // The file is written in the background after each new device.
  ASSERT_TRUE(f.RunUntil([&] { return ReadFile(f.devices_file()).find("34020000001110000002") != std::string::npos; }));
  std::string text = ReadFile(f.devices_file());
  EXPECT_EQ(text.rfind("[\n {\n  \"Channels\": ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');

  // Ages of 59 and 61 minutes against the default validity of 60.
  f.plugin().Devices.Get("34020000001110000002").value()->Update([&](gb::DeviceFields& x) {
    x.UpdateTime = f.now - minutes(61);
  });
  // The new name marks the second write. The file already exists from the first one, so waiting
  // for the file alone would not show that the changed times were saved.
  fresh->Update([&](gb::DeviceFields& x) {
    x.UpdateTime = f.now - minutes(59);
    x.Name = "second write";
  });
  f.plugin().SaveDevices();
  ASSERT_TRUE(f.RunUntil([&] { return ReadFile(f.devices_file()).find("second write") != std::string::npos; }));

  // A second plugin plays the restarted process. It shares the first one's time, so the ages stay
  // at exactly 59 and 61 minutes.
  PluginFixture g;
  g.now = f.now;
  // copy_file fails if the target exists, so the copy has to be made before this plugin saves a
  // list of its own.
  std::filesystem::copy_file(f.devices_file(), g.devices_file());
  g.plugin().ReadDevices();
  EXPECT_EQ(g.plugin().Devices.Len(), 1u);
  auto back = g.plugin().Devices.Get("34020000001110000001");
  ASSERT_TRUE(back);
  auto x = (*back)->Get();
  // Identity, network address, sequence number and update time survive the restart. The SIP
  // address and the channels do not; they have to come from the device again.
  EXPECT_EQ(x.Status, "RECOVER");
  EXPECT_TRUE(x.Addr.empty());
  EXPECT_EQ(x.NetAddr, "127.0.0.1:15060");
  EXPECT_EQ((*back)->SN(), 9);
  EXPECT_EQ(x.UpdateTime, f.now - minutes(59));
  EXPECT_TRUE((*back)->GetChannels().empty());
  EXPECT_EQ((*back)->LastSyncTime(), gb::Time{});

  // A restored device that was not heard from has no address: its requests are not sent.
  int code = engine::util::RunSync((*back)->Catalog());
  EXPECT_EQ(code, 408);

  // Empty text, cut-off JSON, an object in place of the array and an unreadable time must each
  // leave the registry empty without an exception escaping.
  for (std::string bad : {"", "{", "{\"ID\":1}", "[{\"ID\":\"x\",\"UpdateTime\":\"yesterday\"}]"}) {
    PluginFixture h;
    std::ofstream(h.devices_file()) << bad;
    h.plugin().ReadDevices();
    EXPECT_EQ(h.plugin().Devices.Len(), 0u) << bad;
  }
}

TEST(RegistryTest, StatusCheckMarksOfflineAndDrops) {
  PluginFixture f;
  auto quiet = f.AddDevice("34020000001110000001");
  auto gone = f.AddDevice("34020000001110000002");
  auto alive = f.AddDevice("34020000001110000003");
  quiet->addOrUpdateChannel({.DeviceID = "a", .Status = "ON"});
  quiet->addOrUpdateChannel({.DeviceID = "b", .Status = "ON"});
  // Ages run on the monotonic clock.
  quiet->Update([&](gb::DeviceFields& x) { x.Heard = f.mono - 3 * seconds(60) - seconds(1); });
  // The limits are three heartbeats of 60 s for offline and 3600 s for removal, and both must be
  // exceeded: 181 s of silence marks a device offline, 3601 s drops it, and exactly 180 s changes
  // nothing.
  gone->Update([&](gb::DeviceFields& x) { x.Heard = f.mono - seconds(3600) - seconds(1); });
  alive->Update([&](gb::DeviceFields& x) { x.Heard = f.mono - 3 * seconds(60); });
  f.plugin().CheckDeviceStatus();
  EXPECT_EQ(quiet->Status(), "OFFLINE");
  for (auto& c : quiet->GetChannels()) EXPECT_EQ(c->Status(), "OFF");
  EXPECT_FALSE(f.plugin().Devices.Has("34020000001110000002"));
  EXPECT_EQ(alive->Status(), "REGISTER");
  EXPECT_EQ(f.log.With("Device offline").size(), 1u);
  EXPECT_EQ(f.log.With("Device register timeout").size(), 1u);
  // An offline device keeps its channels and they can still be looked up. A dropped device and an
  // unknown channel both give null.
  EXPECT_EQ(f.plugin().FindChannel("34020000001110000001", "a")->ID(), "a");
  EXPECT_EQ(f.plugin().FindChannel("34020000001110000002", "a"), nullptr);
  EXPECT_EQ(f.plugin().FindChannel("34020000001110000001", "z"), nullptr);
}

TEST(RegistryTest, WallClockJumpForwardKeepsDevicesOnline) {
  PluginFixture f;
  auto d = f.AddDevice();
  d->addOrUpdateChannel({.DeviceID = "a", .Status = "ON"});
  f.now += hours(24);  // the wall clock is set a day ahead
  // The monotonic clock has not moved, so the silence measured is zero although the wall clock
  // shows a day.
  f.plugin().CheckDeviceStatus();
  EXPECT_TRUE(f.plugin().Devices.Has(kDevice));
  EXPECT_EQ(d->Status(), "REGISTER");
  EXPECT_EQ(d->GetChannels()[0]->Status(), "ON");
  EXPECT_TRUE(f.log.With("Device offline").empty());
}

TEST(RegistryTest, WallClockSetBackStillFindsSilentDevices) {
  PluginFixture f;
  auto d = f.AddDevice();
  f.now -= hours(24);
  f.mono += 3 * seconds(60) + seconds(1);  // three heartbeats of silence
  f.plugin().CheckDeviceStatus();
  EXPECT_EQ(d->Status(), "OFFLINE");
  // Silence adds up to 181 + 3600 = 3781 s, past the removal limit. Going offline earlier does not
  // restart the count.
  f.mono += seconds(3600);
  f.plugin().CheckDeviceStatus();
  EXPECT_FALSE(f.plugin().Devices.Has(kDevice));
}

TEST(RegistryTest, BanSweepOnlyWithCredentials) {
  for (bool auth : {false, true}) {
    gb::GB28181Config conf;
    if (auth) conf.Password = "x";
    PluginFixture f(conf);
    // The two counts sit on either side of the limit: with a password set the sweep clears 4 and
    // leaves 3, and without one it clears neither.
    f.plugin().DeviceRegisterCount.Set("a", 4);
    f.plugin().DeviceRegisterCount.Set("b", 3);
    f.plugin().RemoveBans();
    EXPECT_EQ(f.plugin().DeviceRegisterCount.Has("a"), !auth);
    EXPECT_TRUE(f.plugin().DeviceRegisterCount.Has("b"));
  }
}

TEST(RegistryTest, RequestsHeadersAndChannelAddressing) {
  gb::GB28181Config conf;
  conf.SipPort = 5070;
  PluginFixture f(conf);
  auto d = f.AddDevice(kDevice, "192.168.1.20:5060");
  int64_t sn = 0;
  auto req = d->CreateRequest("MESSAGE", &sn);
  EXPECT_EQ(sn, 1);
  EXPECT_EQ(req.request_uri, "sip:" + kDevice + "@3402000000");
  std::vector<std::string> names;
  for (auto& h : req.headers) names.push_back(h.name);
  // The comparison covers the order of the headers as well as their presence.
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Call-ID", "User-Agent", "CSeq", "Max-Forwards", "Contact"}));
  std::string sip_ip = d->Get().SipIP;
  EXPECT_TRUE(Like(req.Get("From"), "<sip:34020000002000000001@" + sip_ip + ":5070>;tag=#########"))
      << req.Get("From");
  // Contact repeats From completely, including its random tag.
  EXPECT_EQ(req.Get("Contact"), req.Get("From"));
  EXPECT_EQ(req.Get("To"), "<sip:" + kDevice + "@3402000000>");
  EXPECT_TRUE(Like(req.Get("Call-ID"), "##########"));
  EXPECT_EQ(req.Get("User-Agent"), "Vexacast");
  EXPECT_EQ(req.Get("CSeq"), "1 MESSAGE");
  EXPECT_EQ(req.Get("Max-Forwards"), "70");
  EXPECT_EQ(req.destination, "192.168.1.20:5060");
  EXPECT_EQ(req.transport, "UDP");

  // An id that starts with the realm 3402000000 is addressed by the realm and its port is ignored.
  // Other ids use the device's IP with the channel's own port, or with the device's port 5060 when
  // the channel has 0.
  struct Case {
    std::string channel;
    int port;
    std::string want;
  } cases[] = {
      {"34020000001320000001", 0, "sip:34020000001320000001@3402000000"},
      {"34020000001320000001", 5061, "sip:34020000001320000001@3402000000"},
      {"44010000001320000001", 5061, "sip:44010000001320000001@192.168.1.20:5061"},
      {"44010000001320000001", 0, "sip:44010000001320000001@192.168.1.20:5060"},
      {"1234", 0, "sip:1234@192.168.1.20:5060"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.channel + ":" + std::to_string(c.port));
    auto ch = d->addOrUpdateChannel({.DeviceID = c.channel, .Port = c.port});
    auto r = gb::CreateRequst(*ch, "INVITE");
    EXPECT_EQ(r.request_uri, c.want);
    EXPECT_EQ(r.Get("To"), "<" + c.want + ">");
    // The channel's port changes just the URI; the packet still goes to the device's address.
    EXPECT_EQ(r.destination, "192.168.1.20:5060");
  }
}

TEST(RegistryTest, ConcurrentRequestsKeepEverySequenceNumber) {
  PluginFixture f;
  auto d = f.AddDevice();
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<int64_t> seen;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        int64_t sn = 0;
        d->CreateRequest("MESSAGE", &sn);
        // Status writes are mixed in so that the read below races with other threads; a torn
        // string would match neither value.
        d->Update([&](gb::DeviceFields& x) { x.Status = i % 2 ? "ONLINE" : "REGISTER"; });
        auto status = d->Status();
        EXPECT_TRUE(status == "ONLINE" || status == "REGISTER");
        std::lock_guard lk(mu);
        seen.insert(sn);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so 4 x 250 = 1000 entries prove that no number was handed out twice,
  // and the final SN of 1000 proves that none was skipped.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(d->SN(), 1000);
}

TEST(RegistryTest, SyncStartsOnceForRacingRequests) {
  PluginFixture f;
  auto d = std::make_shared<gb::Device>(kDevice, &f.plugin(), engine::log::Logger());
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (d->TryStartSync(f.now, f.mono, minutes(2))) ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  // The interval must be exceeded: exactly two minutes after the start is refused, one second more
  // is accepted. The refused call must not move the start time, or the next line would fail.
  EXPECT_FALSE(d->TryStartSync(f.now + minutes(2), f.mono + minutes(2), minutes(2)));
  EXPECT_TRUE(d->TryStartSync(f.now + minutes(2) + seconds(1), f.mono + minutes(2) + seconds(1), minutes(2)));
  // A wall clock set back does not hold the next synchronisation off.
  EXPECT_TRUE(d->TryStartSync(f.now - hours(24), f.mono + minutes(5), minutes(2)));
}

TEST(InviteRulesTest, CanInviteByTypeStateAndStatus) {
  struct Case {
    std::string ids;
    std::string channel;
    std::string status;
    int state;
    bool want;
  } cases[] = {
      {"131,132", "34020000001310000001", "ON", 0, true},
      {"131,132", "34020000001320000001", "ON", 0, true},
      {"131,132", "34020000001110000001", "ON", 0, false},
      {"131-135", "34020000001340000001", "ON", 0, true},
      {"131-135", "34020000001360000001", "ON", 0, false},
      {"", "34020000001110000001", "ON", 0, true},
      {"", "34020000001110000001", "OFF", 0, false},
      {"", "3402000000111000000", "ON", 0, false},
      {"131", "34020000001310000001", "ON", 1, false},
      {"131", "34020000001310000001", "ON", 2, false},
  };
  // The type is digits 11 to 13 of the id, 131 in 34020000001310000001, matched against single
  // values or a range. An empty list admits each type, but the id still needs 20 digits, the
  // status ON and the state 0.
  for (auto& c : cases) {
    SCOPED_TRACE(c.ids + " " + c.channel);
    gb::GB28181Config conf;
    conf.InviteIDs = c.ids;
    PluginFixture f(conf);
    auto d = f.AddDevice();
    auto ch = d->addOrUpdateChannel({.DeviceID = c.channel, .Status = c.status});
    ch->State.store(c.state);
    EXPECT_EQ(f.plugin().CanInvite(*ch), c.want);
  }
}

TEST(InviteRulesTest, OnDemandPathChoosesLiveOrPlayback) {
  gb::GB28181Config conf;
  conf.InviteMode = 2;
  PluginFixture f(conf);
  auto d = f.AddDevice();
  d->addOrUpdateChannel({.DeviceID = kChannel});
  struct Case {
    std::string path;
    const char* opt;  // nullptr: nothing is tried
  } cases[] = {
      {kDevice + "/" + kChannel + "/1700000000-1700003600", "t=1700000000 1700003600"},
      {kDevice + "/" + kChannel, "t=0 0"},
      {kDevice + "/" + kChannel + "/1700003600-1700000000", "t=0 0"},
      {kDevice, nullptr},
      {kDevice + "/nochannel", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The log keeps growing over the cases, so each one is judged by the lines it adds.
    auto before = f.log.With("TryAutoInvite").size();
    f.plugin().OnInvitePublish(c.path);
    auto lines = f.log.With("TryAutoInvite");
    if (!c.opt) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    // A range whose end lies before its start is not an error: it falls back to live, "t=0 0",
    // like a path with no range.
    EXPECT_NE(lines.back().find(std::string("\"opt\":\"") + c.opt + "\""), std::string::npos) << lines.back();
    // The attempt runs in the background and holds the channel's state. Until it is back to 0 the
    // channel cannot be invited, and the next case would log nothing.
    f.RunUntil([&] { return (*d->channelMap.Get(kChannel))->State.load() == 0; });
  }
}
