/*
 * Drives a running engine the way a publisher and its viewers would. LivePublisher feeds the clip
 * in from a coroutine on the engine's executor, while Client and HttpFlvViewer read over loopback
 * sockets on the calling thread. HttpFlvViewer gathers raw bytes, splits off the head and decodes
 * the body, which Tags turns into FLV tags. The two Expect functions build on these to check that
 * a stalled viewer does not hold back the others and is itself dropped.
 */
#include "support/live_engine.h"

#include "engine/engine.h"
#include "engine/stream.h"
#include "media_server/media_server.h"
#include "support/http_client.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

namespace flvtest {

namespace asio = boost::asio;
using namespace engine;

namespace {
std::string WithPlugins(const std::string& yaml) {
  // Runs while the base class argument is being evaluated, so the plugins are installed before the
  // engine starts.
  media_server::InstallPlugins();
  // The caller's text follows directly, so lines indented by two spaces continue the global
  // section and unindented ones open a new one.
  return "global:\n  http:\n    cors: true\n" + yaml;
}
}  // namespace

LiveEngine::LiveEngine(const std::string& yaml) : EngineOnRuntime(WithPlugins(yaml), "flv-test") {}

// Returns once the engine has admitted the stream, or after 5 s without it. A refused path raises
// no error here and leaves Admitted() false.
LivePublisher::LivePublisher(LiveEngine& e, std::string path) : e_(e), ctx_(e.Child()) {
  tasks_.Spawn(e.Executor(), Loop(pub_, std::move(path), ctx_, &written_, &admitted_), "clip publisher");
  testsupport::WaitUntil([&] { return admitted_.load(); }, 5s);
}

void LivePublisher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  ctx_.Cancel();
  // Loop writes through raw pointers to this object's atomics, so it has to finish before they are
  // destroyed.
  util::RunSync(tasks_.Wait(10s));
}

asio::awaitable<void> LivePublisher::Loop(std::shared_ptr<Publisher> pub, std::string path, util::Context ctx,
                                          std::atomic<uint32_t>* written, std::atomic<bool>* admitted) {
  auto err = co_await pub->Publish(path);
  if (err) co_return;
  *admitted = true;
  const auto& clip = testsupport::Clip();
  uint32_t clipMs = 0;
  // A pass lasts until 40 ms, one frame at 25 fps, after its latest tag, so timestamps keep rising
  // across the seam. If the latest is 1960, clipMs is 2000 and a tag at 40 goes out at 2040 in the
  // second pass.
  for (auto& t : clip) clipMs = std::max(clipMs, t.ts + 40);
  auto start = std::chrono::steady_clock::now();
  size_t i = 0;
  uint32_t loop = 0;
  while (!ctx.Done()) {
    auto now = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Writes each tag that is already due before sleeping, so a late wake-up is caught up in one
    // burst and the average pace stays real time.
    while (true) {
      if (i == clip.size()) {
        i = 0;
        ++loop;
      }
      const auto& t = clip[i];
      uint32_t ts = t.ts + loop * clipMs;
      if (ts > now) break;
      // Codec headers are sent in the first pass only; later passes repeat just the media.
      if (loop == 0 || !t.IsHeader()) {
        if (t.type == 9) {
          pub->WriteAVCCVideo(ts, testsupport::ToBLL(t.body));
        } else {
          pub->WriteAVCCAudio(ts, testsupport::ToBLL(t.body));
        }
      }
      written->store(ts);
      ++i;
    }
    bool slept = co_await ctx.Sleep(10ms);
    (void)slept;
  }
  pub->Stop({log::Str("reason", "test over")});
}

Client::Client(uint16_t port, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The receive buffer has to be set before connect, because TCP settles its window scaling in the
  // handshake. A small one makes a viewer that stops reading stall sooner.
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ becomes -1: ok() is false, and later sends and reads return false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::Send(const std::string& s) {
  size_t off = 0;
  while (fd_ >= 0 && off < s.size()) {
    ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return fd_ >= 0;
}

bool Client::ReadSome(std::string& buf, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, size_t(n));
  return true;
}

bool Client::ReadAtLeast(std::string& buf, size_t n, std::chrono::milliseconds timeout) {
  // One deadline covers the whole read, so a peer trickling bytes cannot extend it.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (buf.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(buf, left)) return false;
  }
  return true;
}

bool Client::ReadToEOF(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char tmp[65536];
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as the end of the connection just as an orderly close does.
    if (n <= 0) return true;
  }
  return false;
}

HttpFlvViewer::HttpFlvViewer(uint16_t port, const std::string& target, int rcvbuf) : c(port, rcvbuf) {
  c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

int HttpFlvViewer::Status() {
  if (head.size() < 12) return 0;
  // The code starts at offset 9, after "HTTP/1.1 ". Until Decode has seen the complete head the
  // result is 0.
  return std::atoi(head.c_str() + 9);
}

// Resumes at pos_, the first byte of raw not yet decoded, so it can be called after every read. A
// chunk is taken only when its data and trailing CRLF are both there; "5\r\nhello\r\n" moves pos_
// on by 10.
void HttpFlvViewer::Decode() {
  if (head.empty()) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head = raw.substr(0, end + 4);
    pos_ = end + 4;
  }
  bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
  if (!chunked) {
    body += raw.substr(pos_);
    pos_ = raw.size();
    return;
  }
  while (true) {
    auto eol = raw.find("\r\n", pos_);
    if (eol == std::string::npos) return;
    size_t size = std::strtoul(raw.c_str() + pos_, nullptr, 16);
    if (raw.size() < eol + 2 + size + 2) return;
    body += raw.substr(eol + 2, size);
    pos_ = eol + 2 + size + 2;
  }
}

bool HttpFlvViewer::ReadBody(size_t n, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Bytes already received may satisfy the request without touching the socket.
  Decode();
  while (body.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c.ReadSome(raw, left)) return false;
    Decode();
  }
  return true;
}

void ExpectOthersKeepPace(HttpFlvViewer& fast, const LivePublisher& pub, std::chrono::milliseconds gap) {
  const uint32_t pubStart = pub.WrittenMs();
  auto span = [&] {
    auto tags = Tags(fast.body);
    // Media time is measured from the third tag and counts as 0 until there are four. Tags parses
    // the body from its start on each call and leaves out a last tag still incomplete.
    return tags.size() > 3 ? tags.back().ts - tags[2].ts : 0u;
  };
  const auto t0 = std::chrono::steady_clock::now();
  while (span() < 2500u) {
    // Asks for just one more byte, so gap limits each silence rather than the whole read.
    ASSERT_TRUE(fast.ReadBody(fast.body.size() + 1, gap)) << "fast viewer stalled";
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 15s) << "the fast viewer fell behind real time";
  }
  EXPECT_GE(pub.WrittenMs() - pubStart, 2500u) << "the publisher kept writing";
}

void ExpectStalledDropped(const testsupport::EngineLogCapture& logs, Client& stalled) {
  // The drop comes droptimeout after the engine's queue for the viewer filled; how soon it
  // fills depends on the kernel's send buffer and the machine's load, hence the wide limit.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return logs.CountContaining("viewer too slow") > 0; }, 60s))
      << "the stalled viewer was not dropped";
  // Reading starts only now: the queued bytes have to be drained before the end of the connection
  // shows.
  EXPECT_TRUE(stalled.ReadToEOF(15s)) << "the stalled viewer's connection did not end";
}

std::vector<testsupport::FlvTag> Tags(const std::string& body) {
  std::vector<uint8_t> bytes(body.begin(), body.end());
  return testsupport::ParseFlv(bytes);
}

testsupport::CommandResult RunPeer(const std::string& cmd) {
  return testsupport::RunCommand(cmd, {.limit = std::chrono::seconds(60), .join_stderr = true});
}

std::string Complaints(const std::string& out) {
  std::string bad;
  size_t pos = 0;
  while (pos < out.size()) {
    auto eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? out.size() : eol + 1;
    // Progress lines have the form key=value, so "frame=50" is left out and a line without '=' is
    // kept.
    if (line.find('=') == std::string::npos) bad += line + "\n";
  }
  return bad;
}

}  // namespace flvtest
