// Catalog answers and notifications applied to a device's channels.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/pull_stream.h"

namespace plugins::gb28181 {

using namespace engine::log;

namespace {
bool StreamExists(const GB28181Plugin& p, const std::string& path) {
  return p.Opts().streams && p.Opts().streams->Exists(path);
}
}  // namespace

// Returns the Channel kept for this DeviceID. A known channel just gets new catalog fields, so its
// live state, stream path and position survive the update.
std::shared_ptr<Channel> Device::addOrUpdateChannel(const ChannelInfo& info) {
  if (auto existing = channelMap.Get(info.DeviceID)) {
    (*existing)->SetInfo(info);
    return *existing;
  }
  auto c = std::make_shared<Channel>(weak_from_this(), info, logger_.With({Str("channel", info.DeviceID)}));
  std::string path = ID + "/" + info.DeviceID + "/rtsp";
  if (StreamExists(*plugin_, path)) c->SetLiveSubSP(path);
  // Another thread may have stored the channel since Get; its object then wins and takes info, and
  // c is dropped, so callers share one.
  auto [stored, existed] = channelMap.LoadOrStore(info.DeviceID, c);
  if (existed) stored->SetInfo(info);
  return stored;
}

void Device::UpdateChannels(std::vector<ChannelInfo> items) {
  for (auto& item : items) {
    if (plugin_->Ignored(item.DeviceID)) continue;
    if (!item.ParentID.empty()) {
      // A parent may be a path, of which the last part counts: "a/b" gives "b".
      auto slash = item.ParentID.rfind('/');
      std::string parent = slash == std::string::npos ? item.ParentID : item.ParentID.substr(slash + 1);
      if (parent != ID) {
        // The item goes into the map of the device it names as parent, and the invite and stream
        // steps below are left out for it.
        if (auto pd = plugin_->Devices.Get(parent)) {
          (*pd)->addOrUpdateChannel(item);
          continue;
        }
        // No known device has the parent's ID: the item stays here, marked as such. items is a
        // copy, so the caller's list is unchanged.
        item.Model = "Directory " + item.Model;
        item.Status = "NoParent";
      }
    }
    auto c = addOrUpdateChannel(item);
    if (plugin_->Config().InviteMode == 1) plugin_->TryAutoInvite(c, InviteOptions{});
    std::string sub = "sub/" + c->ID();
    // Set again on each update, so the path is emptied once that stream is gone.
    c->SetLiveSubSP(StreamExists(*plugin_, sub) ? sub : std::string());
  }
}

// Turns events into channel changes: lost or defective video counts as offline, and an event not
// listed is ignored. ADD stores the item at this device directly, while UPDATE takes the catalog
// route with its parent lookup and invite.
void Device::UpdateChannelStatus(const std::vector<notifyMessage>& items) {
  for (auto& item : items) {
    const std::string& id = item.DeviceID;
    if (item.Event == "ON") {
      logger_.Debug("receive channel online notify", {Str("channelId", id)});
      channelOnline(id);
    } else if (item.Event == "OFF") {
      logger_.Debug("receive channel offline notify", {Str("channelId", id)});
      channelOffline(id);
    } else if (item.Event == "VLOST") {
      logger_.Debug("receive channel video lost notify", {Str("channelId", id)});
      channelOffline(id);
    } else if (item.Event == "DEFECT") {
      logger_.Debug("receive channel video defect notify", {Str("channelId", id)});
      channelOffline(id);
    } else if (item.Event == "ADD") {
      logger_.Debug("receive channel add notify", {Str("channelId", id)});
      addOrUpdateChannel(static_cast<const ChannelInfo&>(item));
    } else if (item.Event == "DEL") {
      logger_.Debug("receive channel delete notify", {Str("channelId", id)});
      // Drops the map's reference; a holder of the shared pointer can go on using the channel.
      channelMap.Delete(id);
    } else if (item.Event == "UPDATE") {
      logger_.Debug("receive channel update notify", {Str("channelId", id)});
      UpdateChannels({static_cast<const ChannelInfo&>(item)});
    }
  }
}

// Changes just the status of a known channel; an unknown one is logged and not created.
void Device::channelOnline(const std::string& channel_id) {
  if (auto c = channelMap.Get(channel_id)) {
    (*c)->SetStatus("ON");
    logger_.Debug("channel online", {Str("channelId", channel_id)});
  } else {
    logger_.Debug("update channel status failed, not found", {Str("channelId", channel_id)});
  }
}

void Device::channelOffline(const std::string& channel_id) {
  if (auto c = channelMap.Get(channel_id)) {
    (*c)->SetStatus("OFF");
    logger_.Debug("channel offline", {Str("channelId", channel_id)});
  } else {
    logger_.Debug("update channel status failed, not found", {Str("channelId", channel_id)});
  }
}

void Device::UpdateChannelPosition(const std::string& channel_id, const std::string&, const std::string& lng,
                                   const std::string& lat) {
  Time now = plugin_->Now();
  if (auto c = channelMap.Get(channel_id)) {
    (*c)->SetPosition({now, lng, lat});
    logger_.Debug("update channel position success");
    return;
  }
  // An ID that is not among the channels is taken to mean the device itself, so the device's own
  // position is set.
  Update([&](DeviceFields& f) {
    f.GpsTime = now;
    f.Longitude = lng;
    f.Latitude = lat;
  });
  logger_.Debug("update device position success", {Str("channelId", channel_id)});
}

}  // namespace plugins::gb28181
