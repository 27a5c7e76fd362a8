#pragma once
// TagSender: puts one viewer's FLV tags on its TCP socket. A tag leaves with one gathered,
// non-blocking write straight from the frame's views. Only when the socket's send buffer is full
// are bytes copied, into a queue that a flush task drains; tags arriving meanwhile join that
// queue and leave together in the next gathered write. A queue past maxQueue makes the sender
// drop tags until the next video key frame (sequence headers are always kept); a queue that has
// not emptied for dropAfter ends the viewer, so a stalled viewer never holds the publisher or
// the others back. Small messages sent with cork (audio tags between video frames) are held,
// copied, and leave with the next message that is not corked, so a viewer costs about one
// write per video frame; they wait at most corkAge.
//
// Send, the flush task and Close run on the socket's strand (the viewer's connection).
#include "engine/util/error.h"
#include "engine/util/task.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace plugins::flv {

namespace asio = boost::asio;
namespace util = engine::util;
using tcp = asio::ip::tcp;

// What a message carries, for skipping.
enum class TagKind : uint8_t {
  Header,  // FLV header, sequence headers, control messages: never dropped
  Key,     // a video key frame: skipping may end here
  Frame,   // any other audio or video tag
};

struct SenderOptions {
  size_t maxQueue = 2 << 20;
  std::chrono::nanoseconds dropAfter = std::chrono::seconds(10);
  // Without video there is no key frame to wait for: skipping ends once the queue drained.
  bool hasVideo = true;
  size_t corkBytes = 8192;
  std::chrono::nanoseconds corkAge = std::chrono::milliseconds(100);
};

extern const util::Error ErrSlowViewer;  // "viewer too slow: send buffer full"

class TagSender : public std::enable_shared_from_this<TagSender> {
 public:
  // tasks owns the flush task; it must outlive the sender's use.
  TagSender(std::shared_ptr<tcp::socket> sock, SenderOptions opts, util::TaskGroup& tasks);

  // Sends or queues one message made of bufs. An error means the viewer must go (the socket
  // failed, or it stayed full for dropAfter); later calls repeat it.
  // With cork, a small message may be held back for the next one.
  util::Error Send(std::span<const asio::const_buffer> bufs, TagKind kind, bool cork = false);
  // Writes held-back messages now.
  util::Error Uncork();
  void SetHasVideo(bool v) { opts_.hasVideo = v; }

  size_t Queued() const { return queue_.size() - sent_; }
  uint64_t Dropped() const { return dropped_; }
  const util::Error& Failed() const { return failed_; }
  // Called once when the sender fails in its flush task (a Send failure is returned instead).
  void OnFail(std::function<void(util::Error)> f) { on_fail_ = std::move(f); }

 private:
  void Queue(std::span<const asio::const_buffer> bufs, size_t skip);
  void Append(std::span<const asio::const_buffer> bufs, size_t skip);
  util::Error WriteOrQueue(std::span<const asio::const_buffer> bufs);
  bool Admit(TagKind kind, size_t size);
  void Fail(util::Error e);
  static asio::awaitable<void> Flush(std::shared_ptr<TagSender> self);

  std::shared_ptr<tcp::socket> sock_;
  SenderOptions opts_;
  util::TaskGroup& tasks_;
  std::vector<uint8_t> queue_;
  std::vector<asio::const_buffer> gather_;
  size_t sent_ = 0;
  bool flushing_ = false;
  bool corked_ = false;  // the queue holds messages not tried yet; the socket is not busy
  std::chrono::steady_clock::time_point cork_since_{};
  bool skipping_ = false;
  uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point busy_since_{};
  util::Error failed_;
  std::function<void(util::Error)> on_fail_;
};

// Writes what the socket takes now, without waiting: the byte count, or -errno.
ssize_t WriteNow(int fd, std::span<const asio::const_buffer> bufs, size_t skip = 0);

}  // namespace plugins::flv
