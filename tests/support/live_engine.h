#pragma once
// The engine with the media server's plugins, running on its own runtime for a whole test
// binary, a publisher looping the ffmpeg-made clip in real time, and blocking socket helpers
// that speak HTTP-FLV and WebSocket-FLV as a viewer would.
#include "engine/publisher.h"
#include "engine/util/task.h"
#include "support/command.h"
#include "support/engine_log_capture.h"
#include "support/engine_on_runtime.h"
#include "support/flv_clip.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flvtest {

using namespace std::chrono_literals;

// The engine with the media server's plugins (CORS on) and extra YAML settings, until destroyed.
struct LiveEngine : testsupport::EngineOnRuntime {
  explicit LiveEngine(const std::string& yaml);
};

// Publishes path from the clip, paced in real time, until Stop.
class LivePublisher {
 public:
  LivePublisher(LiveEngine& e, std::string path);
  ~LivePublisher() { Stop(); }
  void Stop();
  // Media milliseconds written so far.
  uint32_t WrittenMs() const { return written_.load(); }
  bool Admitted() const { return admitted_.load(); }

 private:
  static boost::asio::awaitable<void> Loop(std::shared_ptr<engine::Publisher> pub, std::string path,
                                           engine::util::Context ctx, std::atomic<uint32_t>* written,
                                           std::atomic<bool>* admitted);
  LiveEngine& e_;
  std::shared_ptr<engine::Publisher> pub_ = std::make_shared<engine::Publisher>();
  engine::util::Context ctx_;
  engine::util::TaskGroup tasks_;
  std::atomic<uint32_t> written_{0};
  std::atomic<bool> admitted_{false};
  bool stopped_ = false;
};

// A blocking loopback client socket; every read has a deadline.
class Client {
 public:
  explicit Client(uint16_t port, int rcvbuf = 0);
  ~Client();
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& s);
  // Appends what arrives within timeout to buf; false on EOF, error or timeout with nothing read.
  bool ReadSome(std::string& buf, std::chrono::milliseconds timeout);
  // Reads until buf holds n bytes; false when the deadline passes or the peer closes first.
  bool ReadAtLeast(std::string& buf, size_t n, std::chrono::milliseconds timeout);
  // Reads until the peer closes (true) or the deadline passes (false).
  bool ReadToEOF(std::chrono::milliseconds timeout);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// An HTTP-FLV viewer: the response head and the chunk-decoded body so far.
struct HttpFlvViewer {
  explicit HttpFlvViewer(uint16_t port, const std::string& target, int rcvbuf = 0);
  // Reads until the body holds n bytes.
  bool ReadBody(size_t n, std::chrono::milliseconds timeout);
  int Status();
  Client c;
  std::string raw;   // everything received
  std::string head;  // the response head (through the blank line)
  std::string body;  // chunk-decoded
 private:
  void Decode();
  size_t pos_ = 0;
};

// ffmpeg or ffprobe run against the engine: stopped after a minute, standard error kept.
testsupport::CommandResult RunPeer(const std::string& cmd);
// Lines of ffmpeg's "-v error -progress pipe:1" output other than its progress report: decoding
// complaints.
std::string Complaints(const std::string& out);

// The FLV tags of a body (after the 13-byte file header).
std::vector<testsupport::FlvTag> Tags(const std::string& body);

// With a stalled viewer beside them, fast reads 2.5 s of media within 15 s, never waiting gap
// for the next bytes, and the publisher keeps writing all the while. Limits are generous: a
// loaded machine may deliver late, but a viewer held behind the stalled one would stop.
void ExpectOthersKeepPace(HttpFlvViewer& fast, const LivePublisher& pub,
                          std::chrono::milliseconds gap = std::chrono::seconds(5));

// The stalled viewer's end: the engine drops it as too slow (waited for in the log without
// reading from it, as reading would unstall it), and its connection then ends once the test
// reads what was queued. logs must have been capturing since before the viewer stalled.
void ExpectStalledDropped(const testsupport::EngineLogCapture& logs, Client& stalled);

}  // namespace flvtest
