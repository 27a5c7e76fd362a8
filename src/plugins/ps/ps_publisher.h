#pragma once
// PSPublisher: the publisher of a stream that arrives as MPEG-PS over RTP. It takes RTP packets
// one at a time on one task (a connection's reader, the shared UDP socket or a replay), restores
// their order, writes them to an optional dump file, takes the payloads apart with the demuxer
// and writes the frames into H.264/H.265 and AAC/G.711 tracks. With a relay mode other than 0 it
// also (mode 2) or only (mode 1) forwards the raw payloads on the "ps" data track.
//
// Dump file: records of [4-byte big-endian packet length][2-byte big-endian milliseconds since
// the previous record (0 first)][the RTP packet], to the end of the file.
#include "engine/publisher.h"
#include "engine/util/bytes_pool.h"
#include "engine/util/rtp_packet.h"
#include "engine/util/rtp_reorder.h"
#include "plugins/ps/mpegps/dec_ps_package.h"
#include "plugins/ps/mpegps/es_handler.h"
#include "plugins/ps/ps_track.h"
#include "plugins/ps/stream_type.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plugins::ps {

class PSConfig;
struct ReceiveOptions;

// A payload parked in the reorder window.
struct cacheItem {
  uint16_t Seq = 0;
  engine::util::Buffer Buf;
  bool Marker = false;
};

class PSPublisher : public engine::Publisher, public mpegps::EsHandler {
 public:
  // conf: the plugin's record (relay mode, publish switches, SSRC registrations); it must outlive
  // the publisher. Its settings are read once here: they do not change after start.
  explicit PSPublisher(PSConfig& conf);
  ~PSPublisher() override;
  bool TracksShareOneClock() const override { return true; }  // one system clock for all streams

  std::shared_ptr<PSTrack> relayTrack;
  engine::util::RTPPacket Packet;  // the packet being handled
  bool DisableReorder = false;     // feed packets in arrival order
  mpegps::DecPSPackage DecPSPackage;

  // Handles one RTP packet (header and payload) from the network or a replay. The bytes need
  // to live only during the call. A packet that does not decode is logged, dropped and returned
  // as error.
  engine::util::Error PushPS(std::span<const uint8_t> rtp);
  // Handles the packet already decoded into Packet.
  void pushPS();

  void ReceiveAudio(uint8_t stream_type, std::span<const uint8_t> frame, uint32_t pts, uint32_t dts) override;
  void ReceivePSM(std::span<const uint8_t> psm, bool has_audio, bool has_video) override;
  void ReceiveVideo(uint8_t stream_type, std::span<const uint8_t> frame, uint32_t pts, uint32_t dts) override;

  // Registers, publishes and starts receiving as opts says (see PSConfig::Receive).
  boost::asio::awaitable<engine::util::Error> Receive(ReceiveOptions opts);

  // Feeds the records of a dump file with their recorded pauses until the file ends or the
  // publisher closes; the file is closed at the end. Runs on the publisher's one task.
  boost::asio::awaitable<engine::util::Error> Replay(std::FILE* file);

  void OnEvent(const engine::Event& e) override;

  // Makes path the dump file (created, or emptied when present).
  engine::util::Error OpenDump(const std::string& path);
  // Closes the dump file (the stream closing does it too).
  void CloseDump();
  // The SSRC this publisher was registered with; its registration goes when the stream closes.
  void SetRegisteredSSRC(uint32_t ssrc);

  // Makes reader (an identity of the task that feeds this publisher: a connection, a socket) the
  // only one; false, with one log line per refused reader, when another one holds it. Concurrent
  // readers would feed one reorder window and demuxer from two threads.
  bool BindReader(uintptr_t reader, std::string_view who);

  // Packets fed while out of sequence (each a "drop"), for statistics.
  uint64_t Drops() const { return drops_; }
  // Safe from any task (tests and summaries poll it).
  uint16_t LastSeq() const { return lastSeq.load(std::memory_order_relaxed); }

 private:
  void WriteDump(std::span<const uint8_t> rtp);
  void ForgetRegistration();
  void Feed(uint16_t seq, engine::util::Buffer payload, bool marker);
  void Feed(uint16_t seq, std::span<const uint8_t> payload, bool marker);
  engine::util::Buffer CopyPayload();

  PSConfig& conf_;
  const int relay_mode_;
  const bool pub_audio_;
  const bool pub_video_;
  engine::util::RTPReorder<cacheItem> reorder;
  std::optional<engine::util::BytesPool> pool;
  bool started_ = false;
  // Written by the reader task only; atomic for LastSeq.
  std::atomic<uint16_t> lastSeq{0};
  uint64_t drops_ = 0;
  uint32_t resyncs_ = 0;  // of the reorder window, already logged
  // Codec checks of the first frames (the reader's task).
  static constexpr int kSniffFrames = 100;
  int unconfirmed_video_ = 0;
  bool audio_unsupported_ = false;
  AudioFraming audio_framing_ = AudioFraming::kRaw;
  std::chrono::steady_clock::time_point lastReceive{};
  std::mutex dump_mu_;  // the reader writes, the stream's task closes
  std::atomic<bool> dumping_{false};
  std::FILE* dump = nullptr;
  std::array<uint8_t, 6> dumpLen{};
  // -1 until known; read by the stream's task when it closes.
  std::atomic<int64_t> registered_ssrc_{-1};
  std::atomic<int64_t> last_ssrc_{-1};
  std::atomic<uintptr_t> reader_{0};
  std::atomic<uintptr_t> refused_{0};  // the reader last refused (logged)
};

}  // namespace plugins::ps
