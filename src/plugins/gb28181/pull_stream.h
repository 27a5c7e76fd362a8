#pragma once
// PullStream: an established invite dialog of a channel, kept under its stream path until BYE.
// Also the channel-level operations around dialogs: requests addressed to a channel, invites,
// playback control, PTZ and record queries.
#include "plugins/gb28181/channel.h"
#include "plugins/gb28181/invite_options.h"
#include "plugins/gb28181/manscdp.h"
#include "plugins/gb28181/sip/message.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <utility>

namespace plugins::gb28181 {

class Device;
class GB28181Plugin;

// A request addressed to the channel (request URI and To name the channel), sent to its device.
sip::OutgoingRequest CreateRequst(const Channel& c, std::string_view method, int64_t* sn = nullptr);

class PullStream {
 public:
  PullStream(InviteOptions opt, std::shared_ptr<Channel> channel, std::shared_ptr<Device> device,
             sip::OutgoingRequest invite, sip::Response answer);

  const InviteOptions& Options() const { return opt_; }
  const std::shared_ptr<Channel>& GetChannel() const { return channel_; }
  const sip::Response& Answer() const { return answer_; }
  // The stream the dialog feeds (StreamHooks::Identity), 0 when unknown; set once after binding.
  uintptr_t StreamID() const { return stream_id_.load(); }
  void SetStreamID(uintptr_t id) { stream_id_.store(id); }

  // A request inside the dialog: the channel's request with the answer's From, To and Call-ID.
  sip::OutgoingRequest CreateRequest(std::string_view method, int64_t* sn = nullptr) const;
  // The ACK of the INVITE's 200 answer.
  sip::OutgoingRequest CreateAck() const;

  boost::asio::awaitable<int> Bye();
  boost::asio::awaitable<int> Pause();
  boost::asio::awaitable<int> Resume();
  boost::asio::awaitable<int> PlayAt(uint32_t second);
  boost::asio::awaitable<int> PlayForward(float speed);

 private:
  boost::asio::awaitable<int> Info(std::string body);

  InviteOptions opt_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Device> device_;  // keeps the device while the dialog lasts
  sip::OutgoingRequest invite_;
  sip::Response answer_;
  std::atomic<uintptr_t> stream_id_{0};
};

}  // namespace plugins::gb28181
