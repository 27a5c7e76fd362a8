#pragma once
// What a connection can do for an IO (SetIO keeps each capability the connection has): read
// bytes, take gathered writes, be closed. StreamConn adapts any Asio stream (a TCP socket, a
// Beast stream) to all three.
#include "engine/util/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace engine {

namespace asio = boost::asio;

class AsyncReader {
 public:
  virtual ~AsyncReader() = default;
  // Some bytes (at least one) or an error (util::ErrEOF at the end).
  virtual asio::awaitable<util::Result<size_t>> ReadSome(std::span<uint8_t> p) = 0;
};

class AsyncWriter {
 public:
  virtual ~AsyncWriter() = default;
  // Writes every buffer, in order, or fails.
  virtual asio::awaitable<util::Error> WriteBuffers(std::span<const asio::const_buffer> bufs) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

// A writer that gathers small writes into one buffer of a fixed size and passes it on when the
// next write would not fit; writes at least as large as the buffer go through unbuffered.
// Flush passes on what is held. One task writes at a time.
class BufferedWriter : public AsyncWriter {
 public:
  BufferedWriter(std::shared_ptr<AsyncWriter> next, size_t size) : next_(std::move(next)), size_(size) {
    buf_.reserve(size_);
  }
  asio::awaitable<util::Error> WriteBuffers(std::span<const asio::const_buffer> bufs) override;
  asio::awaitable<util::Error> Flush();
  size_t Size() const { return size_; }
  size_t Buffered() const { return buf_.size(); }
  const std::shared_ptr<AsyncWriter>& Next() const { return next_; }

 private:
  std::shared_ptr<AsyncWriter> next_;
  size_t size_;
  std::vector<uint8_t> buf_;
};

}  // namespace engine
