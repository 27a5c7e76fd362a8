#pragma once
// The camera's media side of one dialog: the socket its SDP answer names, then the clip as
// MPEG-PS over RTP, looped and paced by its time stamps until the context ends or the socket
// fails. Runs on one io_context thread.
#include "tools/camera/media_offer.h"
#include "tools/media/media_clip.h"

#include "engine/util/context.h"
#include "engine/util/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace tools::camera {

using engine::util::Error;
using engine::util::Result;

// A socket bound before the answer is sent, so that the answer can carry its port.
class MediaSocket {
 public:
  struct Impl;
  MediaSocket(MediaSocket&&) noexcept;
  MediaSocket& operator=(MediaSocket&&) noexcept;
  ~MediaSocket();
  uint16_t LocalPort() const;

  static Result<MediaSocket> Open(const boost::asio::any_io_executor& ex, const MediaOffer& offer,
                                  const std::string& local_ip);

  std::unique_ptr<Impl> impl;

 private:
  MediaSocket() = default;
};

// Connects (or accepts) as the offer says, calls on_streaming once media flows, then sends until
// ctx ends (no error) or the socket fails.
boost::asio::awaitable<Error> SendClip(MediaSocket sock, MediaOffer offer, const ps_fixtures::Clip& clip,
                                       uint32_t ssrc, engine::util::Context ctx, std::function<void()> on_streaming);

}  // namespace tools::camera
