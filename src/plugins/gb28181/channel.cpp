/*
 * Guards a channel's changing fields with one mutex, handing out copies and replacing values whole
 * so that readers never see a half-written one.
 */
#include "plugins/gb28181/channel.h"

namespace plugins::gb28181 {

// id_ is declared before info_ and so copies DeviceID before info is moved from.
Channel::Channel(std::weak_ptr<Device> device, ChannelInfo info, engine::log::Logger logger)
    : device_(std::move(device)), id_(info.DeviceID), logger_(std::move(logger)), info_(std::move(info)) {}

ChannelInfo Channel::Info() const {
  std::lock_guard lk(mu_);
  return info_;
}

void Channel::SetInfo(ChannelInfo info) {
  std::lock_guard lk(mu_);
  info_ = std::move(info);
}

std::string Channel::Status() const {
  std::lock_guard lk(mu_);
  return info_.Status;
}

void Channel::SetStatus(std::string status) {
  std::lock_guard lk(mu_);
  info_.Status = std::move(status);
}

std::string Channel::LiveSubSP() const {
  std::lock_guard lk(mu_);
  return live_sub_sp_;
}

void Channel::SetLiveSubSP(std::string path) {
  std::lock_guard lk(mu_);
  live_sub_sp_ = std::move(path);
}

void Channel::SetLiveCall(std::string call_id) {
  std::lock_guard lk(mu_);
  live_call_ = std::move(call_id);
}

bool Channel::EndLiveCall(const std::string& call_id) {
  std::lock_guard lk(mu_);
  // No live call is stored as an empty string, so an empty call_id would match it and reset State.
  // A call that has ended once does not match again.
  if (call_id.empty() || live_call_ != call_id) return false;
  live_call_.clear();
  State.store(kStateIdle);
  return true;
}

Channel::Position Channel::GetPosition() const {
  std::lock_guard lk(mu_);
  return pos_;
}

void Channel::SetPosition(Position p) {
  std::lock_guard lk(mu_);
  pos_ = std::move(p);
}

}  // namespace plugins::gb28181
