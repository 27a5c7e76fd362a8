/*
 * Sends device messages through the plugin and checks both the SIP answer and what changed in the
 * devices and channels. The helpers build the XML, the fixture delivers it and returns the answer,
 * if there is one, and the test's clock, log and stream registry make times and side effects
 * visible. A device has to be registered before its messages count. Most tests send one message at
 * a time; the ordering test calls the plugin directly while several threads run the handlers.
 */
#include "plugins/gb28181/support/fixture.h"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace gbtest;
namespace gb = plugins::gb28181;

namespace {
// Other fields keep the fixture's defaults; tests that need another user or source change them on
// the returned message.
DeviceMsg Message(const std::string& body, const std::string& method = "MESSAGE") {
  DeviceMsg m;
  m.method = method;
  m.body = body;
  return m;
}

// The model is fixed to IPC, which the check of the parentless channel relies on; extra elements
// go in before Status.
std::string Item(const std::string& id, const std::string& parent, const std::string& extra = "") {
  return "<Item><DeviceID>" + id + "</DeviceID><ParentID>" + parent + "</ParentID><Model>IPC</Model>" + extra +
         "<Status>ON</Status></Item>";
}

// SumNum is 1 whatever the number of items. The SumNum test searches for that exact element and
// replaces it, so its spelling here must not change.
std::string CatalogBody(const std::string& items) {
  return "<?xml version=\"1.0\"?><Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>" + kDevice +
         "</DeviceID><SumNum>1</SumNum><DeviceList>" + items + "</DeviceList></Response>";
}

std::string NotifyBody(const std::string& items) {
  return "<?xml version=\"1.0\"?><Notify><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>" + kDevice +
         "</DeviceID><DeviceList>" + items + "</DeviceList></Notify>";
}

// The name is made from the event, so a channel's name shows which event wrote it last.
std::string Event(const std::string& id, const std::string& ev) {
  return "<Item><DeviceID>" + id + "</DeviceID><Event>" + ev + "</Event><Name>n-" + ev + "</Name></Item>";
}

// Streams the engine has, by path.
struct FakeStreams : gb::StreamHooks {
  // A test can change this set between messages to make a stream appear or vanish.
  std::set<std::string> paths;
  bool Exists(const std::string& p) override { return paths.count(p) != 0; }
  void Close(const std::string&) override {}
  void SetPaused(const std::string&, bool) override {}
};
}  // namespace

TEST(MessageTest, UnregisteredDeviceGetsNoAnswer) {
  PluginFixture f;
  // An empty result means that no answer was sent at all, which differs from a rejection such as
  // 400.
  EXPECT_FALSE(f.Send(Message("<Query><CmdType>Keepalive</CmdType></Query>")));
  EXPECT_EQ(f.log.With("Unauthorized message, device not found").size(), 1u);
  EXPECT_FALSE(f.Send(Message("<Notify><CmdType>Alarm</CmdType></Notify>", "NOTIFY")));
  // With no user there is no device id to look up, so this too stays unanswered.
  auto no_user = Message("<Query/>");
  no_user.user = "";
  EXPECT_FALSE(f.Send(no_user));
}

TEST(MessageTest, AnswersByCmdType) {
  struct Case {
    const char* cmd;
    int status;
    std::string phrase;
    std::string body;
    // The status expected afterwards. A rejected command leaves the device ONLINE, since even that
    // message shows it is alive.
    std::string device_status;
  } cases[] = {
      {"Keepalive", 200, "OK", "", "ONLINE"},
      {"DeviceInfo", 200, "OK", "", "ONLINE"},
      {"Broadcast", 200, "OK", "", "ONLINE"},
      {"Alarm", 200, "OK",
       "<?xml version=\"1.0\"?>\n<Response>\n<CmdType>Alarm</CmdType>\n<SN>17430</SN>\n<DeviceID>" + kDevice +
           "</DeviceID>\n</Response>\n",
       "ALARMED"},
      {"MobilePosition", 400, "", "", "ONLINE"},
      {"Bogus", 400, "", "", "ONLINE"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    std::vector<std::string> events;
    PluginFixture f({}, [&](gb::GB28181Plugin::Options& o) {
      // Collects the event types, so the test can check that an accepted message raises one event
      // and a rejected one none.
      o.on_event = [&](bool, const std::string& type, const std::shared_ptr<gb::Device>&) { events.push_back(type); };
    });
    auto d = f.AddDevice();
    // Moves the clock on after the device was added, so an UpdateTime equal to now must come from
    // this message.
    f.now += std::chrono::seconds(5);
    // The same body, with the device details in it, is sent for each command; they are checked for
    // DeviceInfo.
    auto r = f.Send(Message(std::string("<Query><CmdType>") + c.cmd +
                            "</CmdType><SN>3</SN><DeviceName>cam</DeviceName><Manufacturer>Acme</Manufacturer>"
                            "<Model>M1</Model></Query>"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->phrase, c.phrase);
    EXPECT_EQ(r->body, c.body);
    auto fields = d->Get();
    EXPECT_EQ(fields.Status, c.device_status);
    // Checked for rejected commands as well: the time is updated whether or not the command is
    // known.
    EXPECT_EQ(fields.UpdateTime, f.now);
    EXPECT_EQ(events.size(), c.status == 200 ? 1u : 0u);
    if (std::string(c.cmd) == "Keepalive") {
      EXPECT_EQ(fields.LastKeepaliveAt, f.now);
    }
    if (std::string(c.cmd) == "DeviceInfo") {
      EXPECT_EQ(fields.Name, "cam");
      EXPECT_EQ(fields.Manufacturer, "Acme");
      EXPECT_EQ(fields.Model, "M1");
    }
  }
}

// A device restored from storage has no current address. Its first keepalive must supply one from
// the message's source, move the status to REGISTER and record a sync time, so that the device can
// be used without registering again.
TEST(MessageTest, KeepaliveRevivesRestoredDevice) {
  PluginFixture f;
  auto d = std::make_shared<gb::Device>(kDevice, &f.plugin(), engine::log::Logger());
  d->SetStatus(gb::DeviceRecoverStatus);
  f.plugin().Devices.Set(kDevice, d);
  auto m = Message("<Query><CmdType>Keepalive</CmdType></Query>");
  m.source = "127.0.0.1:35060";
  ASSERT_EQ(f.Send(m)->status, 200);
  auto fields = d->Get();
  EXPECT_EQ(fields.Status, "REGISTER");
  EXPECT_EQ(fields.NetAddr, "127.0.0.1:35060");
  EXPECT_EQ(fields.Addr.uri, "sip:" + kDevice + "@3402000000");
  EXPECT_EQ(d->LastSyncTime(), f.now);
}

TEST(MessageTest, CatalogParentsIgnoresAndRepeats) {
  const std::string other = "34020000001110000002";
  const std::string stranger = "34020000001110000009";
  gb::GB28181Config conf;
  // Pre-pull could start invites that change the channel state, which this test sets by hand.
  conf.InviteMode = 0;
  conf.Ignores = {"34020000001320000099"};
  auto streams = std::make_shared<FakeStreams>();
  // Makes the sub stream of the first channel exist, to be found by its path "sub/" and channel
  // id.
  streams->paths = {"sub/34020000001320000001"};
  PluginFixture f(conf, [&](gb::GB28181Plugin::Options& o) { o.streams = streams; });
  auto d = f.AddDevice();
  auto od = f.AddDevice(other, "127.0.0.1:15061");

  // Six ways to name a parent: the sender itself, another registered device, an unknown device, a
  // path ending in the sender's id, none, and a channel on the ignore list. The second goes to the
  // other device; the ignored one is dropped; the rest stay with the sender.
  auto r = f.Send(Message(CatalogBody(Item("34020000001320000001", kDevice) +
                                      Item("34020000001320000002", other) +
                                      Item("34020000001320000003", stranger) +
                                      Item("34020000001320000004", "34020000/a/" + kDevice) +
                                      Item("34020000001320000005", "") +
                                      Item("34020000001320000099", kDevice))));
  ASSERT_EQ(r->status, 200);
  EXPECT_TRUE(d->channelMap.Has("34020000001320000001"));
  EXPECT_FALSE(d->channelMap.Has("34020000001320000002"));
  EXPECT_TRUE(od->channelMap.Has("34020000001320000002"));
  EXPECT_TRUE(d->channelMap.Has("34020000001320000004"));
  EXPECT_TRUE(d->channelMap.Has("34020000001320000005"));
  EXPECT_FALSE(d->channelMap.Has("34020000001320000099"));
  // A channel whose parent is unknown is kept, not lost, but marked in both its model and its
  // status.
  auto orphan = *d->channelMap.Get("34020000001320000003");
  EXPECT_EQ(orphan->Info().Model, "Directory IPC");
  EXPECT_EQ(orphan->Status(), "NoParent");
  auto c1 = *d->channelMap.Get("34020000001320000001");
  EXPECT_EQ(c1->LiveSubSP(), "sub/34020000001320000001");
  EXPECT_EQ(c1->GetDevice(), d);
  // The moved channel must also point back to the device that now owns it, not to the one that
  // reported it.
  EXPECT_EQ((*od->channelMap.Get("34020000001320000002"))->GetDevice(), od);

  // Reported again: same channel object, state kept, fields of the last report.
  c1->State.store(gb::kStateLive);
  // With the stream gone, the repeated report has to clear the sub stream path instead of keeping
  // the old one.
  streams->paths.clear();
  f.Send(Message(CatalogBody(Item("34020000001320000001", kDevice, "<Name>renamed</Name>"))));
  auto again = *d->channelMap.Get("34020000001320000001");
  // Compares pointers: a new object would cut running calls off from the channel they hold.
  EXPECT_EQ(again, c1);
  EXPECT_EQ(again->State.load(), gb::kStateLive);
  EXPECT_EQ(again->Info().Name, "renamed");
  EXPECT_EQ(again->LiveSubSP(), "");
}

TEST(MessageTest, CatalogInGbk) {
  PluginFixture f;
  auto d = f.AddDevice();
  // "摄像头通道1" in GBK, bytes from the GB 2312 code table.
  const std::string gbk_name = "\xC9\xE3\xCF\xF1\xCD\xB7\xCD\xA8\xB5\xC0" "1";
  for (std::string decl : {"<?xml version=\"1.0\" encoding=\"GB2312\"?>", "<?xml version=\"1.0\"?>"}) {
    SCOPED_TRACE(decl);
    // Without this the second round could pass on the channel left by the first.
    d->channelMap.Clear();
    std::string body = decl + "<Response><CmdType>Catalog</CmdType><DeviceList><Item><DeviceID>" + kChannel +
                       "</DeviceID><Name>" + gbk_name + "</Name></Item></DeviceList></Response>";
    ASSERT_EQ(f.Send(Message(body))->status, 200);
    auto c = d->channelMap.Get(kChannel);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->Info().Name, "摄像头通道1");
  }
}

TEST(NotifyTest, CatalogEventsPositionsAndAlarm) {
  PluginFixture f;
  auto d = f.AddDevice();
  d->addOrUpdateChannel({.DeviceID = "c1", .Status = "ON"});
  d->addOrUpdateChannel({.DeviceID = "c2", .Status = "ON"});
  d->addOrUpdateChannel({.DeviceID = "c3", .Status = "ON"});
  // Three different events all end in OFF, ADD creates a channel, and ON for the unknown c5
  // creates nothing and leaves one log line.
  auto r = f.Send(Message(NotifyBody(Event("c1", "VLOST") + Event("c2", "DEFECT") + Event("c3", "OFF") +
                                     Event("c4", "ADD") + Event("c5", "ON")),
                          "NOTIFY"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  for (auto id : {"c1", "c2", "c3"}) EXPECT_EQ((*d->channelMap.Get(id))->Status(), "OFF") << id;
  EXPECT_EQ((*d->channelMap.Get("c4"))->Info().Name, "n-ADD");
  EXPECT_EQ(f.log.With("update channel status failed, not found").size(), 1u);

  // Reuses the channels from the first notification: ON brings c1 back, DEL removes c2, UPDATE
  // rewrites the fields of c3.
  f.Send(Message(NotifyBody(Event("c1", "ON") + Event("c2", "DEL") + Event("c3", "UPDATE")), "NOTIFY"));
  EXPECT_EQ((*d->channelMap.Get("c1"))->Status(), "ON");
  EXPECT_FALSE(d->channelMap.Has("c2"));
  EXPECT_EQ((*d->channelMap.Get("c3"))->Info().Name, "n-UPDATE");

  // Positions are stamped with the plugin's clock, not with the Time in the message, so moving the
  // clock makes the two sources easy to tell apart.
  f.now += std::chrono::seconds(9);
  auto pos = [&](const std::string& id) {
    return Message("<Notify><CmdType>MobilePosition</CmdType><DeviceID>" + id +
                       "</DeviceID><Time>2023-01-01T00:00:00</Time><Longitude>116.3</Longitude><Latitude>39.9</Latitude></Notify>",
                   "NOTIFY");
  };
  EXPECT_EQ(f.Send(pos("c1"))->status, 200);
  auto cp = (*d->channelMap.Get("c1"))->GetPosition();
  EXPECT_EQ(cp.GpsTime, f.now);
  EXPECT_EQ(cp.Longitude, "116.3");
  EXPECT_EQ(cp.Latitude, "39.9");
  // The device's own id in the body puts the position on the device instead of on a channel.
  EXPECT_EQ(f.Send(pos(kDevice))->status, 200);
  EXPECT_EQ(d->Get().GpsTime, f.now);
  EXPECT_EQ(d->Get().Longitude, "116.3");

  EXPECT_EQ(f.Send(Message("<Notify><CmdType>Alarm</CmdType></Notify>", "NOTIFY"))->status, 200);
  EXPECT_EQ(d->Status(), "ALARMED");
  // A keepalive is accepted as a MESSAGE but not as a NOTIFY; the two methods have their own sets
  // of commands.
  auto bad = f.Send(Message("<Notify><CmdType>Keepalive</CmdType></Notify>", "NOTIFY"));
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->phrase, "");
}

TEST(MessageTest, RecordInfoFeedsWaitingQuery) {
  PluginFixture f;
  f.AddDevice();
  // The wait is set up before the answers come and is matched by device, channel and serial number
  // 12, so the parts below must carry the same values.
  auto w = f.plugin().RecordQueryLink.WaitResult(kDevice, kChannel, 12, std::chrono::seconds(5));
  auto part = [&](int n) {
    std::string items;
    for (int i = 0; i < n; ++i) items += "<Item><Name>r</Name></Item>";
    return Message("<Response><CmdType>RecordInfo</CmdType><SN>12</SN><DeviceID>" + kChannel +
                   "</DeviceID><SumNum>3</SumNum><RecordList>" + items + "</RecordList></Response>");
  };
  // Two items and then one add up to the announced SumNum of 3, so the second part completes the
  // query.
  EXPECT_EQ(f.Send(part(2))->status, 200);
  EXPECT_EQ(f.Send(part(1))->status, 200);
  EXPECT_FALSE(w->TrySend({}));  // the slot is full: the query completed
}

TEST(NotifyTest, OneDevicesNotificationsAreHandledInArrivalOrder) {
  PluginFixture f;
  auto d = f.AddDevice();
  d->addOrUpdateChannel({.DeviceID = "c1", .Status = "ON"});
  // The handlers run on a pool of threads, as in the server.
  auto guard = boost::asio::make_work_guard(f.io());
  std::vector<std::thread> pool;
  // The work guard keeps run from returning while no request is queued yet, so the four threads
  // stay available.
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { f.io().run(); });
  std::vector<std::shared_ptr<Answer>> answers;
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    auto a = std::make_shared<Answer>();
    answers.push_back(a);
    // Calls the plugin directly because Send comes back with the answer, which would leave one
    // notification in flight at a time and hide a wrong order. Even indexes send OFF and odd ones
    // ON, so any swap of neighbours shows.
    f.plugin().OnRequest(Parse(Message(NotifyBody(Event("c1", i % 2 ? "ON" : "OFF")), "NOTIFY")), Capture(a));
  }
  auto all = [&] {
    for (auto& a : answers) {
      if (!a->Has()) return false;
    }
    return true;
  };
  // The deadline turns a lost answer into a failed check instead of an endless wait.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !all() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::yield();
  }
  // The threads are stopped and joined before the first ASSERT: a failed ASSERT returns from the
  // test, and destroying a joinable thread would end the whole program.
  guard.reset();
  f.io().stop();
  for (auto& t : pool) t.join();
  ASSERT_TRUE(all());
  // Each notification is logged as it is applied: OFF, ON, OFF, ... as sent.
  std::vector<std::string> applied;
  for (auto& l : f.log.Lines()) {
    if (l.find("\"channel offline\"") != std::string::npos) applied.push_back("OFF");
    if (l.find("\"channel online\"") != std::string::npos) applied.push_back("ON");
  }
  // Checks the count first, so that a dropped or repeated notification is reported as such and the
  // loop below stays within the list.
  ASSERT_EQ(applied.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(applied[i], i % 2 ? "ON" : "OFF") << "notification " << i;
  // The last notification has index 199, which is odd, so the channel must end up ON.
  EXPECT_EQ((*d->channelMap.Get("c1"))->Status(), "ON");
}

// Devices count SumNum their own way (channels only, every item, or nothing at all): the items
// sent are what counts.
TEST(MessageTest, CatalogSumNumThatDisagreesWithTheItemsKeepsEveryItem) {
  struct Case {
    const char* sum;
    int items;
  } cases[] = {{"5", 2}, {"1", 3}, {"0", 1}, {"", 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string("SumNum ") + c.sum);
    gb::GB28181Config conf;
    conf.InviteMode = 0;
    PluginFixture f(conf);
    auto d = f.AddDevice();
    std::string items;
    // Nineteen digits plus the index give a distinct id of twenty digits for each item, as long as
    // the index has one digit.
    for (int i = 0; i < c.items; ++i) items += Item("3402000000132000001" + std::to_string(i), kDevice);
    std::string body = CatalogBody(items);
    // 18 is the length of the element being replaced: 8 for the opening tag, 1 for the digit and 9
    // for the closing tag. An empty sum leaves an empty element.
    body.replace(body.find("<SumNum>1</SumNum>"), 18, std::string("<SumNum>") + c.sum + "</SumNum>");
    ASSERT_EQ(f.Send(Message(body))->status, 200);
    // With SumNum 5 and two items the device has two channels; with SumNum 1 and three items it
    // has three.
    EXPECT_EQ(d->GetChannels().size(), static_cast<size_t>(c.items));
  }
}
