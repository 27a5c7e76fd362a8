/*
 * Carries requests and answers over one RTSP connection while interleaved frames arrive on the
 * same socket. Request numbers and writes a message through Encoded and Write, then calls ReadFor
 * until an answer with its number is queued. ReadFor feeds the parser, which puts answers into
 * answers_ and hands frames to OnFrame. What the answers reveal, such as the session and the
 * challenge, is kept and goes into later requests. This state has no lock, so its users must run
 * on the strand; Close posts itself there.
 */
#include "plugins/rtsp/client_conn.h"

#include "engine/util/resolve.h"
#include "plugins/flv/tag_sender.h"
#include "plugins/rtsp/sdp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include <charconv>

namespace plugins::rtsp {

namespace {
// Makes operations return their error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// Answers nobody waits for are kept at most this many (a server that floods us with them is
// not one we can talk to).
constexpr size_t kMaxPendingAnswers = 32;

// The whole text must be one number: " 60 " gives 60, while "60s", an empty text or a value too
// large for int gives nothing.
std::optional<int> Int(std::string_view s) {
  s = Trim(s);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

util::Error AnswerError(std::string_view method, const Message& answer) {
  return util::Error("rtsp: " + std::string(method) + " answered " + std::to_string(answer.status) + " " +
                     answer.reason);
}

ClientConn::ClientConn(asio::any_io_executor ex)
    : strand(asio::make_strand(ex)), sock(std::make_shared<tcp::socket>(strand)), buf_(64 * 1024) {
  // Eight random bytes make a client nonce of 16 hex digits, kept for the life of the connection.
  uint8_t b[8] = {};
  if (RAND_bytes(b, sizeof b) == 1) cnonce_ = Hex(b);
  else cnonce_ = "0a4f113b";
}

asio::awaitable<util::Error> ClientConn::Dial(const URL& u, Credentials who) {
  who_ = std::move(who);
  co_return co_await util::DialWithin(*sock, "rtsp", u.host, u.port, kConnectTimeout);
}

// Each call uses up a CSeq, and a nonce count once there is a challenge, so the result should be
// sent once and in the order of the calls.
std::string ClientConn::Encoded(const std::string& method, const std::string& uri, Headers headers, std::string body) {
  Message m;
  m.method = method;
  m.uri = uri;
  m.headers.emplace_back("CSeq", std::to_string(++cseq_));
  m.headers.emplace_back("User-Agent", "camera-driver media server");
  if (!session.empty()) m.headers.emplace_back("Session", session);
  // Computed anew for each request, because a Digest answer covers the method, the URI and the
  // count.
  if (challenge_) m.headers.emplace_back("Authorization", Authorization(*challenge_, who_, method, uri, ++nc_, cnonce_));
  for (auto& h : headers) m.headers.push_back(std::move(h));
  m.body = std::move(body);
  return Encode(m);
}

std::string ClientConn::KeepAliveMethod() const {
  // Before a Public header was seen the list is empty, and this gives OPTIONS.
  return publicMethods.find("GET_PARAMETER") != std::string::npos ? "GET_PARAMETER" : "OPTIONS";
}

// bytes is taken by value, so it lives in the coroutine frame for as long as the write needs it.
asio::awaitable<util::Error> ClientConn::Write(std::string bytes) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(strand, kAnswerTimeout);
  // Whichever finishes first cancels the other; index 1 means the timer won.
  auto r = co_await (asio::async_write(*sock, asio::buffer(bytes), kTuple) || timer.async_wait(kTuple));
  if (r.index() == 1) co_return util::Error("rtsp: the server takes no request");
  if (auto [ec, n] = std::get<0>(r); ec) co_return util::Error("rtsp: write: " + ec.message());
  co_return util::Error();
}

asio::awaitable<util::Error> ClientConn::ReadFor(std::chrono::steady_clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  // A fault is final: after a closed connection or bad data the stream cannot be picked up again,
  // so later calls return the same error.
  if (fault_) co_return fault_;
  asio::steady_timer timer(strand, wait);
  auto r = co_await (sock->async_read_some(asio::buffer(buf_), kTuple) || timer.async_wait(kTuple));
  // Running out of time is no error here; the caller decides whether to go on waiting.
  if (r.index() == 1) co_return util::Error();
  auto [ec, n] = std::get<0>(r);
  if (ec == asio::error::eof) co_return fault_ = util::Error("rtsp: the server closed the connection");
  if (ec) co_return fault_ = util::Error("rtsp: read: " + ec.message());
  // The callback cannot return an error from ReadFor, so it only notes the overflow, which is
  // reported after Feed. With 32 answers waiting, the next one sets it.
  bool flood = false;
  auto err = parser_.Feed(
      std::span<const uint8_t>(buf_.data(), n),
      [&](Message&& m) {
        if (!m.response) return;  // a server's request (RFC 2326 10: ANNOUNCE, SET_PARAMETER): nothing we act on
        if (answers_.size() >= kMaxPendingAnswers) flood = true;
        else answers_.push_back(std::move(m));
      },
      [&](InterleavedFrame&& f) {
        // Without a handler the frame is dropped.
        if (OnFrame) OnFrame(std::move(f));
      });
  if (err) co_return fault_ = util::Error("rtsp: bad data from the server: " + err.text());
  if (flood) co_return fault_ = util::Error("rtsp: the server sends answers nobody asked for");
  co_return util::Error();
}

// Headers missing from an answer leave the earlier values in place.
void ClientConn::Learn(const Message& a) {
  if (auto s = a.Header("Session"); !s.empty()) {
    auto semi = s.find(';');
    session = std::string(Trim(s.substr(0, semi)));
    // "id;timeout=60" (RFC 2326 12.37)
    if (semi != std::string_view::npos) {
      auto params = s.substr(semi + 1);
      if (auto t = params.find("timeout="); t != std::string_view::npos) {
        // 8 is the length of "timeout=". A value that is no number, or lies outside 1 to 3600,
        // leaves the time-out as it was.
        auto v = params.substr(t + 8);
        if (auto n = Int(v.substr(0, v.find(';'))); n && *n >= 1 && *n <= 3600) sessionTimeout = std::chrono::seconds(*n);
      }
    }
  }
  if (auto p = a.Header("Public"); !p.empty()) publicMethods = std::string(p);
}

asio::awaitable<util::Result<Message>> ClientConn::Request(std::string method, std::string uri, Headers headers,
                                                           std::string body) {
  bool retried = false;
  while (true) {
    // headers and body are copied rather than moved, because a retry after a 401 sends them again.
    if (auto err = co_await Write(Encoded(method, uri, headers, body))) co_return err;
    const int want = cseq_;
    // One deadline covers the whole wait. Frames can make ReadFor return many times without an
    // answer, so each round gets only the time that is left.
    auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    std::optional<Message> answer;
    while (!answer) {
      while (answers_.empty()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return util::Error("rtsp: no answer to " + method + " within 10s");
        if (auto err = co_await ReadFor(deadline - now)) co_return err;
      }
      Message a = std::move(answers_.front());
      answers_.pop_front();
      // An answer without CSeq is taken as ours; one to an earlier request (a keep-alive) is
      // skipped; any other number is a server we cannot follow.
      if (!a.CSeq().empty()) {
        auto n = Int(a.CSeq());
        // With want at 5, an answer numbered 3 is skipped, and one numbered 7 ends the request
        // with an error.
        if (n && *n < want && *n > 0) continue;
        if (!n || *n != want) {
          co_return util::Error("rtsp: answer with CSeq " + std::string(a.CSeq()) + " to " + method + " CSeq " +
                                std::to_string(want));
        }
      }
      answer = std::move(a);
    }
    // Tried once per request and only with credentials. A second 401 goes back to the caller like
    // any other status, so callers must check it.
    if (answer->status == 401 && !retried && !who_.empty()) {
      auto c = ParseChallenge(*answer);
      if (!c) co_return c.error();
      challenge_ = *c;
      // The count belongs to the nonce, so a new challenge starts over and the retry is sent with
      // 1.
      nc_ = 0;
      retried = true;
      continue;
    }
    Learn(*answer);
    co_return std::move(*answer);
  }
}

// Posting to the strand keeps this from running at the same time as the connection's other work.
// The captured pointer keeps the object alive until then, so a ClientConn must be owned by a
// shared_ptr.
void ClientConn::Close() {
  asio::post(strand, [self = shared_from_this()] {
    // A repeated Close ends here.
    if (!self->sock->is_open()) return;
    if (!self->teardownURL.empty() && !self->session.empty()) {
      // Best effort: the server frees the session now rather than at its time-out.
      std::string bye = self->Encoded("TEARDOWN", self->teardownURL);
      // The buffer only points into bye, which has to stay in scope until the write returns.
      asio::const_buffer b(bye.data(), bye.size());
      (void)flv::WriteNow(self->sock->native_handle(), std::span<const asio::const_buffer>(&b, 1));
    }
    // Errors are ignored, as the other side may already have closed the connection.
    util::error_code ec;
    self->sock->shutdown(tcp::socket::shutdown_both, ec);
    self->sock->close(ec);
  });
}

}  // namespace plugins::rtsp
