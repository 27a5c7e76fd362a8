#pragma once
// ClientConn: our side of one RTSP connection to another server (RFC 2326), used by pullers and
// pushers. It dials, sends requests with CSeq (and Session and Authorization once known), reads
// their answers and hands interleaved frames that arrive meanwhile to OnFrame. A 401 is answered
// once with the URL's credentials (Basic or Digest). All of it runs on the connection's strand;
// Close may be called from any task.
#include "engine/io_conn.h"
#include "plugins/rtsp/auth.h"
#include "plugins/rtsp/message.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace plugins::rtsp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  explicit ClientConn(asio::any_io_executor ex);

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<tcp::socket> sock;
  // Frames read while waiting for answers or in ReadFor.
  std::function<void(InterleavedFrame&&)> OnFrame;
  // Learnt from the answers: the session (SETUP), its time-out, the server's methods (OPTIONS).
  std::string session;
  std::chrono::seconds sessionTimeout{60};
  std::string publicMethods;
  // Close sends TEARDOWN for this URL first when a session exists (pullers; a pusher's writes
  // belong to its sender).
  std::string teardownURL;

  // Resolves and connects within the connect deadline.
  asio::awaitable<util::Error> Dial(const URL& u, Credentials who);
  // Sends a request and waits for its answer; a 401 is retried once with the credentials.
  asio::awaitable<util::Result<Message>> Request(std::string method, std::string uri, Headers headers = {},
                                                 std::string body = {});
  // Reads for at most wait; answers to earlier requests (keep-alives) are dropped.
  asio::awaitable<util::Error> ReadFor(std::chrono::steady_clock::duration wait);
  // The bytes of a request, numbered, with Session and Authorization, for callers that write
  // themselves (keep-alives through a pusher's sender).
  std::string Encoded(const std::string& method, const std::string& uri, Headers headers = {}, std::string body = {});
  // The keep-alive the server understands: GET_PARAMETER when it lists it, else OPTIONS.
  std::string KeepAliveMethod() const;
  // Closes the socket (after a TEARDOWN that never waits, see teardownURL); any task, idempotent.
  void Close();

 private:
  asio::awaitable<util::Error> Write(std::string bytes);
  void Learn(const Message& answer);

  Parser parser_;
  std::deque<Message> answers_;
  std::vector<uint8_t> buf_;
  int cseq_ = 0;
  Credentials who_;
  std::optional<Challenge> challenge_;
  uint32_t nc_ = 0;
  std::string cnonce_;
  util::Error fault_;
};

// The IO's closer of a puller or pusher: closes its connection.
class ConnCloser : public engine::Closer {
 public:
  explicit ConnCloser(std::shared_ptr<ClientConn> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<ClientConn> c_;
};

// What an answer that is not 2xx means to the caller: "rtsp: DESCRIBE answered 404 Not Found".
util::Error AnswerError(std::string_view method, const Message& answer);

}  // namespace plugins::rtsp
