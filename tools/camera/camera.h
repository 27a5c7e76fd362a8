#pragma once
// Camera: one simulated GB/T 28181 device. It registers and keeps alive, answers the server's
// queries and controls, and streams a clip for each INVITE until BYE. All of its state lives on
// one io_context thread; the SIP agent's thread only posts requests over to it.
#include "tools/camera/media_offer.h"
#include "tools/camera/options.h"
#include "tools/media/media_clip.h"

#include "plugins/gb28181/sip/agent.h"

#include "engine/util/context.h"
#include "engine/util/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>

namespace tools::camera {

namespace sip = plugins::gb28181::sip;

class MediaSocket;

class Camera {
 public:
  Camera(boost::asio::any_io_executor ex, CameraOptions opts, const ps_fixtures::Clip& clip);
  ~Camera();

  // Binds, registers, serves until Stop, then unregisters. Returns the exit code.
  boost::asio::awaitable<int> Run();
  void Stop() { stop_.Cancel(); }

 private:
  struct Session {
    std::string channel;
    engine::util::Context ctx;
  };

  void OnRequest(const sip::Request& req, const sip::ServerTx& tx);
  void OnMessage(const sip::Request& req, const sip::ServerTx& tx);
  void OnInvite(const sip::Request& req, const sip::ServerTx& tx);
  void OnBye(const sip::Request& req, const sip::ServerTx& tx);

  boost::asio::awaitable<void> KeepRegistered();
  boost::asio::awaitable<void> KeepAlive();
  // The granted lifetime in seconds, 0 for an unregistration taken, -1 on failure.
  boost::asio::awaitable<int> Register(int expires);
  boost::asio::awaitable<void> SendMessage(std::string body);
  boost::asio::awaitable<void> Stream(std::string channel, MediaSocket sock, MediaOffer offer, uint32_t ssrc,
                                      engine::util::Context ctx, std::function<void()> on_streaming);

  sip::OutgoingRequest NewRequest(const std::string& method, const std::string& to_user);
  std::string Contact() const;

  boost::asio::any_io_executor ex_;
  CameraOptions opts_;
  const ps_fixtures::Clip& clip_;
  std::unique_ptr<sip::Agent> agent_;
  std::string local_ip_;    // Contact and SDP host
  uint16_t sip_port_ = 0;   // the agent's bound port
  std::string server_uri_;  // sip:<server-id>@<host>:<port>
  engine::util::Context stop_ = engine::util::Context::Background().Child();
  engine::util::TaskGroup tasks_;

  // The registration keeps one Call-ID and From tag; each REGISTER takes the next CSeq.
  std::string reg_call_id_;
  std::string reg_tag_;
  uint32_t reg_cseq_ = 0;
  bool registered_ = false;
  int64_t sn_ = 0;
  std::map<std::string, Session> sessions_;  // by Call-ID
};

}  // namespace tools::camera
