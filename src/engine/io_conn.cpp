/*
 * Gathers small writes in buf_ and passes them to next_ in order; the last bytes stay held until
 * Flush is called.
 */
#include "engine/io_conn.h"

#include <cstring>

namespace engine {

asio::awaitable<util::Error> BufferedWriter::WriteBuffers(std::span<const asio::const_buffer> bufs) {
  size_t total = asio::buffer_size(bufs);
  if (buf_.size() + total > size_ && !buf_.empty()) {
    if (auto err = co_await Flush()) co_return err;
  }
  // Too big to buffer, so written directly; anything held was flushed above, which keeps the
  // order.
  if (total >= size_) co_return co_await next_->WriteBuffers(bufs);
  for (auto& b : bufs) {
    auto* p = static_cast<const uint8_t*>(b.data());
    buf_.insert(buf_.end(), p, p + b.size());
  }
  co_return util::Error();
}

asio::awaitable<util::Error> BufferedWriter::Flush() {
  if (buf_.empty()) co_return util::Error();
  asio::const_buffer one(buf_.data(), buf_.size());
  auto err = co_await next_->WriteBuffers(std::span<const asio::const_buffer>(&one, 1));
  // Cleared on failure too, so failed bytes are never resent.
  buf_.clear();
  co_return err;
}

}  // namespace engine
