// MESSAGE, NOTIFY and BYE from devices, and the catalog synchronisation they start.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/pull_stream.h"

#include <fmt/format.h>

namespace plugins::gb28181 {

namespace asio = boost::asio;
using namespace engine::log;

namespace {
std::string AlarmAnswer(const std::string& id) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<Response>\n<CmdType>Alarm</CmdType>\n<SN>17430</SN>\n<DeviceID>{}</DeviceID>\n"
      "</Response>\n",
      id);
}

// Runs fn on the plugin's executor as a task it owns.
asio::awaitable<void> RunBody(std::function<void()> fn) {
  // fn is a by-value parameter, so it and its captures live in the coroutine frame until the task
  // has run.
  fn();
  co_return;
}
}  // namespace

// A request without a sender id or from an unknown device is dropped with no answer. For a known
// device, status and last-heard times are updated here, before the body is decoded, so even an
// unreadable body counts as a sign of life.
void GB28181Plugin::OnMessage(const sip::Request& req, sip::ServerTx tx) {
  const std::string& id = req.from_user;
  if (id.empty()) {
    Logger().Error("OnMessage", {Str("error", "no id")});
    return;
  }
  // Keepalive and Alarm bodies are kept out of the trace log. This is a plain text search, since
  // nothing has been decoded yet.
  if (req.text.find("<CmdType>Keepalive</CmdType>") == std::string::npos &&
      req.text.find("<CmdType>Alarm</CmdType>") == std::string::npos) {
    Logger().Trace("SIP<-OnMessage", {Str("id", id), Str("source", req.source), Str("req", req.text)});
  }
  auto found = Devices.Get(id);
  if (!found) {
    Logger().Debug("Unauthorized message, device not found", {Str("id", id)});
    return;
  }
  auto d = *found;
  auto status = d->Status();
  if (status == DeviceOfflineStatus || status == DeviceRecoverStatus) {
    RecoverDevice(*d, req);
    syncChannels(d);
  } else if (status == DeviceRegisterStatus) {
    d->SetStatus(DeviceOnlineStatus);
  }
  Time now = Now();
  auto mono = Mono();
  d->Update([&](DeviceFields& f) {
    // Two clocks are stored: the value of Now() and, in Heard, that of Mono().
    f.UpdateTime = now;
    f.Heard = mono;
  });
  // The body is decoded and acted on off the SIP thread; the answer follows from there.
  SpawnOn(d->Serial(), RunBody([this, d, req, tx] { HandleMessage(d, req, tx); }), "gb28181 message");
}

void GB28181Plugin::HandleMessage(std::shared_ptr<Device> d, sip::Request req, sip::ServerTx tx) {
  MessageRecord msg;
  // A decode error does not end the handling: whatever was read is still used, and if CmdType was
  // not among it, the last branch answers 400.
  if (auto err = DecodeWithFallback(req.body, msg)) Logger().Error("decode catelog err", {Err(err)});

  sip::Reply reply;
  reply.status = 200;
  reply.phrase = "OK";
  if (msg.CmdType == "Keepalive") {
    Time now = Now();
    d->Update([&](DeviceFields& f) { f.LastKeepaliveAt = now; });
    // A device that has not been synchronised yet gets its catalog first; automatic invites wait
    // for a later keepalive, when there can be channels to invite.
    if (d->LastSyncTime() == Time{}) {
      syncChannels(d);
    } else if (conf_.InviteMode == 1) {
      for (auto& c : d->GetChannels()) TryAutoInvite(c, InviteOptions{});
    }
    // Subscribes again once the last position is more than two intervals old: with an interval of
    // 6 seconds, after more than 12 seconds.
    if (conf_.Position.AutoSubPosition && now - d->Get().GpsTime > 2 * conf_.Position.Interval) {
      Spawn(MobilePositionSubscribeTask(d), "gb28181 position subscribe");
      Logger().Debug("Mobile Position Subscribe", {Str("deviceID", d->ID)});
    }
  } else if (msg.CmdType == "Catalog") {
    // The list can be moved out because only CmdType and d are used after this branch.
    d->UpdateChannels(std::move(msg.DeviceList));
  } else if (msg.CmdType == "DeviceInfo") {
    d->Update([&](DeviceFields& f) {
      f.Name = msg.DeviceName;
      f.Manufacturer = msg.Manufacturer;
      f.Model = msg.Model;
    });
  } else if (msg.CmdType == "RecordInfo") {
    RecordQueryLink.Put(d->ID, msg.DeviceID, msg.SN, msg.SumNum, msg.RecordList);
  } else if (msg.CmdType == "Alarm") {
    d->SetStatus(DeviceAlarmedStatus);
    reply.body = AlarmAnswer(d->ID);
  } else if (msg.CmdType == "Broadcast") {
    Logger().Info("broadcast message", {Str("body", req.body)});
  } else {
    d->Logger().Warn("Not supported CmdType", {Str("CmdType", msg.CmdType), Str("body", req.body)});
    tx.Respond(400, "");
    // Returning here skips on_event, so listeners hear only of supported commands.
    return;
  }
  // The first argument tells the sources apart: false for MESSAGE here, true for NOTIFY in
  // HandleNotify. The callback runs before the answer is sent, so a slow one delays it.
  if (opts_.on_event) opts_.on_event(false, msg.CmdType, d);
  tx.Respond(std::move(reply));
}

// Unlike OnMessage, this leaves the device status alone and starts no recovery or synchronisation.
void GB28181Plugin::OnNotify(const sip::Request& req, sip::ServerTx tx) {
  const std::string& id = req.from_user;
  if (id.empty()) {
    Logger().Error("OnMessage", {Str("error", "no id")});
    return;
  }
  auto found = Devices.Get(id);
  if (!found) return;
  auto d = *found;
  Time now = Now();
  auto mono = Mono();
  d->Update([&](DeviceFields& f) {
    f.UpdateTime = now;
    f.Heard = mono;
  });
  SpawnOn(d->Serial(), RunBody([this, d, req, tx] { HandleNotify(d, req, tx); }), "gb28181 notify");
}

void GB28181Plugin::HandleNotify(std::shared_ptr<Device> d, sip::Request req, sip::ServerTx tx) {
  NotifyRecord msg;
  if (auto err = DecodeWithFallback(req.body, msg)) Logger().Error("decode catelog err", {Err(err)});
  if (msg.CmdType == "Catalog") {
    // Applies the items as changes to channels, where a Catalog MESSAGE passes its list to
    // UpdateChannels instead.
    d->UpdateChannelStatus(msg.DeviceList);
  } else if (msg.CmdType == "MobilePosition") {
    d->UpdateChannelPosition(msg.DeviceID, msg.Time, msg.Longitude, msg.Latitude);
  } else if (msg.CmdType == "Alarm") {
    d->SetStatus(DeviceAlarmedStatus);
  } else {
    Logger().Warn("Not supported CmdType", {Str("CmdType", msg.CmdType), Str("body", req.body)});
    tx.Respond(400, "");
    return;
  }
  if (opts_.on_event) opts_.on_event(true, msg.CmdType, d);
  tx.Respond(200, "OK");
}

void GB28181Plugin::OnBye(const sip::Request&, sip::ServerTx tx) { tx.Respond(200, "OK"); }

void GB28181Plugin::syncChannels(std::shared_ptr<Device> d) {
  // Both recovery and keepalives can ask for a synchronisation; when TryStartSync refuses, the
  // request is simply dropped.
  if (!d->TryStartSync(Now(), Mono(), 2 * conf_.HeartbeatInterval)) return;
  // Taken on a line of its own because the next one moves d away, and the order in which arguments
  // are evaluated is unspecified.
  auto ctx = d->Ctx();
  Spawn(RunSync(std::move(d), std::move(ctx)), "gb28181 sync channels");
}

// The steps run one after another, and a cancelled ctx is noticed only between them. Holding d by
// value keeps the device alive across the awaits.
asio::awaitable<void> GB28181Plugin::RunSync(std::shared_ptr<Device> d, engine::util::Context ctx) {
  co_await d->Catalog();
  if (ctx.Done()) co_return;
  co_await d->Subscribe();
  if (ctx.Done()) co_return;
  co_await d->QueryDeviceInfo(ctx);
}

asio::awaitable<void> GB28181Plugin::MobilePositionSubscribeTask(std::shared_ptr<Device> d) {
  co_await d->MobilePositionSubscribe(d->ID, conf_.Position.Expires, conf_.Position.Interval);
}

}  // namespace plugins::gb28181
