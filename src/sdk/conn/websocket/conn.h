#pragma once
// WebSocket link to the platform's gateway. One task reads and writes it at a time; Close may
// come from any task. Read and Write redial the stored URL once after a failure and retry; the
// *Once forms do not (the application redials by itself).
#include "engine/util/error.h"
#include "sdk/logger/logger.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace sdk::conn::websocket {

namespace asio = boost::asio;
using engine::util::Error;
using engine::util::Result;

enum class MessageType { Text = 1, Binary = 2 };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;
};

// Parts of a ws:// URL; IPv6 hosts come without brackets.
struct Url {
  std::string host;
  std::string port;
  std::string target;  // path and query
};
Result<Url> ParseUrl(const std::string& url);

extern const Error ErrClosedByUs;  // "连接已主动关闭！"

class Conn {
 public:
  // Dials url with a plain handshake and no extra headers, on the calling task's executor.
  static asio::awaitable<Result<std::unique_ptr<Conn>>> DialWS(std::string url, std::shared_ptr<logger::Logger> log);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::awaitable<Result<Message>> Read();
  // Reads one message (text or binary) and returns its JSON text; decoding is the caller's.
  asio::awaitable<Result<std::string>> ReadJson();
  asio::awaitable<Error> Write(MessageType type, std::string data);
  // Writes json (already encoded) as a text message.
  asio::awaitable<Error> WriteJson(std::string json);

  asio::awaitable<Result<Message>> ReadOnce();
  asio::awaitable<Error> WriteOnce(MessageType type, std::string data);

  // Closes the network connection (no closing handshake) and marks the link closed.
  void Close();
  bool IsClosed() const { return is_close_.load(); }
  const std::string& Address() const { return url_; }

 private:
  struct Stream;
  Conn() = default;
  static asio::awaitable<Result<std::shared_ptr<Stream>>> Dial(std::string url);
  asio::awaitable<Error> Redial();
  std::shared_ptr<Stream> Current() const;

  std::string url_;
  std::shared_ptr<logger::Logger> log_;
  mutable std::mutex mu_;
  std::shared_ptr<Stream> s_;
  std::atomic<bool> is_close_{false};
};

}  // namespace sdk::conn::websocket
