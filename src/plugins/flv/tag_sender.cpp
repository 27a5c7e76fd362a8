/*
 * Moves a viewer's bytes from frame views to the socket and copies them only when they have to
 * wait. Send lets Admit drop the tag first, then queues it behind unsent bytes, holds it corked,
 * or writes it through WriteOrQueue; a leftover starts a Flush task that drains the queue. The
 * unsent part is queue_ from sent_ on, used for corked and blocked bytes alike, and corked_ tells
 * the two apart. There is no lock, so the calls must share one strand.
 */
#include "plugins/flv/tag_sender.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace plugins::flv {

const util::Error ErrSlowViewer("viewer too slow: send buffer full");

namespace {
constexpr size_t kMaxIov = 64;
using Clock = std::chrono::steady_clock;
}  // namespace

// Passes over skip bytes, then sends in batches of up to kMaxIov buffers: 70 buffers take one call
// with 64 and one with 6. With sizes 11, 100 and 4 and skip 15, sending starts at byte 4 of the
// second buffer.
ssize_t WriteNow(int fd, std::span<const asio::const_buffer> bufs, size_t skip) {
  std::array<iovec, kMaxIov> iov;
  size_t total = 0;
  size_t i = 0;
  for (; i < bufs.size() && skip >= bufs[i].size(); ++i) skip -= bufs[i].size();
  while (i < bufs.size()) {
    size_t n = 0;
    size_t want = 0;
    for (; i < bufs.size() && n < kMaxIov; ++i) {
      auto* p = static_cast<const uint8_t*>(bufs[i].data()) + skip;
      size_t len = bufs[i].size() - skip;
      skip = 0;
      if (len == 0) continue;
      iov[n++] = iovec{const_cast<uint8_t*>(p), len};
      want += len;
    }
    if (n == 0) break;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a signal that would end
    // the process.
    ssize_t w = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) {
        // Nothing was written: redo this batch.
        i -= n;
        continue;
      }
      if (total > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ssize_t(total);
      return -errno;
    }
    total += size_t(w);
    if (size_t(w) < want) return ssize_t(total);
  }
  return ssize_t(total);
}

TagSender::TagSender(std::shared_ptr<tcp::socket> sock, SenderOptions opts, util::TaskGroup& tasks)
    : sock_(std::move(sock)), opts_(opts), tasks_(tasks) {}

// Keeps the first error and drops the unsent bytes. The callback runs inside the failing call, so
// before Send or Uncork returns the error.
void TagSender::Fail(util::Error e) {
  if (failed_) return;
  failed_ = std::move(e);
  queue_.clear();
  sent_ = 0;
  if (on_fail_) on_fail_(failed_);
}

// Decides whether a tag goes out (or into the queue) or is skipped.
bool TagSender::Admit(TagKind kind, size_t size) {
  if (kind == TagKind::Header) return true;
  if (skipping_) {
    bool resume_point = kind == TagKind::Key || !opts_.hasVideo;
    // Waiting for half of maxQueue keeps the sender from skipping again at once: with 2 MiB, a key
    // frame that finds 1.5 MiB queued is dropped too.
    if (!resume_point || Queued() > opts_.maxQueue / 2) return false;
    skipping_ = false;
    return true;
  }
  // An empty queue takes even a tag larger than maxQueue, which could otherwise never be sent.
  if (Queued() > 0 && Queued() + size > opts_.maxQueue) {
    skipping_ = true;
    return false;
  }
  return true;
}

util::Error TagSender::Send(std::span<const asio::const_buffer> bufs, TagKind kind, bool cork) {
  if (failed_) return failed_;
  size_t size = asio::buffer_size(bufs);
  if (size == 0) return {};
  if (!Admit(kind, size)) {
    ++dropped_;
    return {};
  }
  // Unsent bytes must go first, so this tag may not try the socket itself. busy_since_ is when the
  // queue formed, and partial progress does not move it.
  if (Queued() > 0 && !corked_) {
    if (Clock::now() - busy_since_ > opts_.dropAfter) {
      Fail(ErrSlowViewer);
      return failed_;
    }
    Queue(bufs, 0);
    return {};
  }
  // Without video no uncorked tag would follow to release the held ones. The age is tested when a
  // corked message arrives; no timer runs for it.
  if (cork && opts_.hasVideo && Queued() + size <= opts_.corkBytes) {
    auto now = Clock::now();
    if (!corked_) {
      corked_ = true;
      cork_since_ = now;
    }
    if (now - cork_since_ < opts_.corkAge) {
      Append(bufs, 0);
      return {};
    }
  }
  return WriteOrQueue(bufs);
}

util::Error TagSender::Uncork() {
  if (failed_ || !corked_) return failed_;
  return WriteOrQueue({});
}

// One gathered write of the held-back bytes and bufs; what the socket does not take is queued.
util::Error TagSender::WriteOrQueue(std::span<const asio::const_buffer> bufs) {
  size_t held = Queued();
  size_t size = held + asio::buffer_size(bufs);
  corked_ = false;
  ssize_t n;
  if (held == 0) {
    n = WriteNow(sock_->native_handle(), bufs, 0);
  } else {
    gather_.clear();
    gather_.emplace_back(queue_.data() + sent_, held);
    gather_.insert(gather_.end(), bufs.begin(), bufs.end());
    n = WriteNow(sock_->native_handle(), gather_, 0);
  }
  if (n < 0 && n != -EAGAIN && n != -EWOULDBLOCK) {
    Fail(util::Error(std::strerror(int(-n))));
    return failed_;
  }
  size_t done = n < 0 ? 0 : size_t(n);
  if (done == size) {
    queue_.clear();
    sent_ = 0;
    return {};
  }
  busy_since_ = Clock::now();
  // With 300 held and 1000 new bytes, 100 written leave 200 held plus all 1000; 500 written leave
  // the last 800 of the new ones.
  if (done < held) {
    sent_ += done;
    Queue(bufs, 0);
  } else {
    queue_.clear();
    sent_ = 0;
    Queue(bufs, done - held);
  }
  return {};
}

void TagSender::Queue(std::span<const asio::const_buffer> bufs, size_t skip) {
  Append(bufs, skip);
  // One task at a time, or two would send from the same queue; the shared pointer it gets keeps
  // the sender alive.
  if (!flushing_ && Queued() > 0) {
    flushing_ = true;
    tasks_.Spawn(sock_->get_executor(), Flush(shared_from_this()), "flv flush");
  }
}

void TagSender::Append(std::span<const asio::const_buffer> bufs, size_t skip) {
  // Compact once the written part dominates, so the queue does not creep.
  if (sent_ > 0 && sent_ >= queue_.size() / 2) {
    queue_.erase(queue_.begin(), queue_.begin() + ptrdiff_t(sent_));
    sent_ = 0;
  }
  for (auto& b : bufs) {
    auto* p = static_cast<const uint8_t*>(b.data());
    size_t len = b.size();
    if (skip >= len) {
      skip -= len;
      continue;
    }
    queue_.insert(queue_.end(), p + skip, p + len);
    skip = 0;
  }
}

asio::awaitable<void> TagSender::Flush(std::shared_ptr<TagSender> self) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(self->sock_->get_executor());
  while (!self->failed_ && self->Queued() > 0) {
    auto left = self->opts_.dropAfter - (Clock::now() - self->busy_since_);
    if (left <= Clock::duration::zero()) {
      self->Fail(ErrSlowViewer);
      break;
    }
    timer.expires_after(left);
    auto writable = self->sock_->async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // as_tuple makes a socket error end the race as a result, where an exception would let it go
    // on until the timer.
    auto race = std::move(writable) || std::move(expired);
    auto which = co_await std::move(race);
    if (which.index() == 1) continue;  // the deadline check above ends it
    auto [ec] = std::get<0>(which);
    if (ec) {
      self->Fail(util::Error(ec.message()));
      break;
    }
    // Taken anew after each wait, because Send may have moved, extended or cleared queue_
    // meanwhile.
    const asio::const_buffer rest(self->queue_.data() + self->sent_, self->Queued());
    ssize_t n = WriteNow(self->sock_->native_handle(), std::span<const asio::const_buffer>(&rest, 1), 0);
    if (n < 0 && n != -EAGAIN && n != -EWOULDBLOCK) {
      self->Fail(util::Error(std::strerror(int(-n))));
      break;
    }
    if (n > 0) self->sent_ += size_t(n);
    if (self->Queued() == 0) {
      self->queue_.clear();
      self->sent_ = 0;
    }
  }
  self->flushing_ = false;
}

}  // namespace plugins::flv
