#pragma once
// Conn: one RTMP connection over a TCP socket, server or client side. Reads return whole
// messages (control messages are answered here: Set Chunk Size, Window Acknowledgement Size,
// ping); every write goes through the FLV plugin's TagSender, so control, command and media
// messages keep their order and a peer that stops reading costs skipped frames, never a wait.
// All calls happen on the socket's strand.
#include "engine/codec/amf.h"
#include "engine/io_conn.h"
#include "engine/util/task.h"
#include "plugins/flv/tag_sender.h"
#include "plugins/rtmp/chunk.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <deque>
#include <memory>

namespace plugins::rtmp {

using tcp = asio::ip::tcp;
namespace amf = engine::codec::amf;

// An RTMP command: name, transaction ID, then the other values.
struct Command {
  std::string name;
  double txn = 0;
  std::vector<amf::Value> args;  // after name and txn
  uint32_t streamID = 0;
  // args[i] when present, else undefined.
  const amf::Value& Arg(size_t i) const;
};

// Decodes a command message (type 20, or 17 with its leading format byte).
util::Result<Command> ParseCommand(const Message& m);

struct ConnOptions {
  uint32_t chunkSize = 65535;
  flv::SenderOptions sender;
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);
};

class Conn {
 public:
  Conn(std::shared_ptr<tcp::socket> sock, ConnOptions opts, util::TaskGroup& tasks);

  asio::awaitable<util::Error> AcceptHandshake();
  asio::awaitable<util::Error> ClientHandshake();
  // The next message that is not a protocol control message; ErrEOF when the peer closed.
  asio::awaitable<util::Result<Message>> Read();

  // Frames and sends one message (kind: how the sender may skip it).
  util::Error Send(uint32_t csid, uint8_t type, uint32_t ts, uint32_t streamID, std::span<const asio::const_buffer> body,
                   flv::TagKind kind = flv::TagKind::Header, bool cork = false);
  util::Error Send(uint32_t csid, uint8_t type, uint32_t ts, uint32_t streamID, std::span<const uint8_t> body);
  util::Error SendCommand(uint32_t streamID, const std::vector<uint8_t>& amf0);
  // Set Chunk Size with our size; later messages are cut with it.
  util::Error SendChunkSize();
  util::Error Uncork() { return sender_->Uncork(); }

  flv::TagSender& Sender() { return *sender_; }
  std::shared_ptr<flv::TagSender> SenderPtr() { return sender_; }
  tcp::socket& Socket() { return *sock_; }
  std::shared_ptr<tcp::socket> SocketPtr() { return sock_; }
  void Close();
  const util::BytesPool& Pool() const { return pool_; }

 private:
  asio::awaitable<util::Error> ReadExactly(std::span<uint8_t> out);
  // Handles a control message; true when it was one.
  bool Control(const Message& m);

  std::shared_ptr<tcp::socket> sock_;
  ConnOptions opts_;
  util::BytesPool pool_;
  std::shared_ptr<flv::TagSender> sender_;
  ChunkParser parser_;
  ChunkWriter writer_;
  std::deque<Message> ready_;
  std::vector<uint8_t> buf_;
  size_t buffered_ = 0;  // bytes of buf_ read ahead during the handshake
  uint64_t received_ = 0;
  uint64_t acked_ = 0;
  uint32_t window_ = 2500000;
};

// A closer for IOs bound to the connection's socket (safe from any task).
class SocketCloser : public engine::Closer {
 public:
  explicit SocketCloser(std::shared_ptr<tcp::socket> s) : s_(std::move(s)) {}
  void Close() override;

 private:
  std::shared_ptr<tcp::socket> s_;
};

// "live/cam" + "?a=1" style stream path of an app and a stream name (the name may carry a query).
std::string StreamPathOf(std::string_view app, std::string_view name);

// rtmp://host[:port]/app/name → its parts.
struct URL {
  std::string host;
  std::string port = "1935";
  std::string app;
  std::string name;  // with query
  std::string tcUrl;
};
util::Result<URL> ParseURL(std::string_view url);

}  // namespace plugins::rtmp
