#pragma once
// StreamConn: any Asio stream (tcp::socket, a Beast stream, an SSL stream) as the connection of
// an IO (SetIO): reads, gathered writes and a close that is safe from any task.
#include "engine/io_conn.h"
#include "engine/util/io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>

namespace engine {

template <class S>
class StreamConn : public AsyncReader, public AsyncWriter, public Closer, public std::enable_shared_from_this<StreamConn<S>> {
 public:
  explicit StreamConn(S s) : s_(std::move(s)) {}
  S& Stream() { return s_; }

  asio::awaitable<util::Result<size_t>> ReadSome(std::span<uint8_t> p) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return util::ErrEOF;
    if (ec) co_return util::Error(ec.message());
    co_return n;
  }

  asio::awaitable<util::Error> WriteBuffers(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(s_, bufs, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error(ec.message());
    co_return util::Error();
  }

  // Closes on the stream's executor: pending reads and writes end with an error.
  void Close() override {
    asio::post(s_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (requires(S& s, util::error_code& ec) { s.close(ec); }) {
        util::error_code ec;
        self->s_.close(ec);
      } else {
        self->s_.close();
      }
    });
  }

 private:
  S s_;
};

}  // namespace engine
