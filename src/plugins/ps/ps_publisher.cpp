#include "plugins/ps/ps_publisher.h"

#include "engine/stream.h"
#include "plugins/ps/ps_config.h"
#include "plugins/ps/stream_type.h"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>

namespace plugins::ps {

namespace util = engine::util;
namespace log = engine::log;
namespace asio = boost::asio;

PSPublisher::PSPublisher(PSConfig& conf)
    : conf_(conf),
      relay_mode_(engine::config::Snapshot(conf.RelayMode)),
      pub_audio_(engine::config::Snapshot(conf.Publish.PubAudio)),
      pub_video_(engine::config::Snapshot(conf.Publish.PubVideo)) {}

PSPublisher::~PSPublisher() { CloseDump(); }

util::Error PSPublisher::OpenDump(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return util::Error("open " + path + ": " + std::strerror(errno));
  std::lock_guard lk(dump_mu_);
  if (dump) std::fclose(dump);
  dump = f;
  dumping_ = true;
  return {};
}

void PSPublisher::CloseDump() {
  std::lock_guard lk(dump_mu_);
  dumping_ = false;
  if (dump) std::fclose(dump);
  dump = nullptr;
}

bool PSPublisher::BindReader(uintptr_t reader, std::string_view who) {
  uintptr_t bound = 0;
  if (reader_.compare_exchange_strong(bound, reader) || bound == reader) return true;
  if (refused_.exchange(reader) != reader) Logger.Warn("second reader refused", {log::Str("reader", std::string(who))});
  return false;
}

void PSPublisher::SetRegisteredSSRC(uint32_t ssrc) { registered_ssrc_.store(ssrc); }

util::Error PSPublisher::PushPS(std::span<const uint8_t> rtp) {
  util::Error err = Packet.Unmarshal(rtp);
  if (err) {
    // Packet now mixes this header with the previous packet's payload view: never feed it.
    Logger.Error("gb28181 decode rtp error:", {log::Err(err)});
    return err;
  }
  if (!IsClosed()) WriteDump(rtp);
  pushPS();
  return {};
}

void PSPublisher::WriteDump(std::span<const uint8_t> rtp) {
  if (!dumping_.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(dump_mu_);
  if (!dump) return;
  const auto now = std::chrono::steady_clock::now();
  uint16_t ms = 0;
  if (lastReceive != std::chrono::steady_clock::time_point{}) {
    ms = uint16_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - lastReceive).count());
  }
  lastReceive = now;
  const uint32_t n = uint32_t(rtp.size());
  dumpLen = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(ms >> 8), uint8_t(ms)};
  // A failing disk must not stop the live stream: write errors are ignored.
  (void)std::fwrite(dumpLen.data(), 1, dumpLen.size(), dump);
  (void)std::fwrite(rtp.data(), 1, rtp.size(), dump);
}

util::Buffer PSPublisher::CopyPayload() {
  util::Buffer b = pool->Get(Packet.Payload.size());
  if (!Packet.Payload.empty()) std::memcpy(b.data(), Packet.Payload.data(), Packet.Payload.size());
  return b;
}

void PSPublisher::pushPS() {
  if (!GetStream()) return;
  // Closed or replaced: the tracks may have a new writer.
  if (IsClosed()) return;
  if (!started_) {
    started_ = true;
    DecPSPackage.SetEsHandler(this);
    lastSeq.store(uint16_t(Packet.SequenceNumber - 1), std::memory_order_relaxed);
    pool.emplace(util::BytesPool::kDefaultClasses);
  }
  last_ssrc_.store(Packet.SSRC, std::memory_order_relaxed);
  if (relay_mode_ == 1 && relayTrack && relayTrack->HasPSM()) {
    relayTrack->Push(CopyPayload());
    return;
  }
  if (DisableReorder) {
    DecPSPackage.Feed(Packet.Payload, Packet.Marker);
    lastSeq.store(Packet.SequenceNumber, std::memory_order_relaxed);
    if (relay_mode_ != 0 && relayTrack) relayTrack->Push(CopyPayload());
    return;
  }
  std::optional<cacheItem> item;
  if (relay_mode_ == 0 && reorder.TakeInOrder(Packet.SequenceNumber)) {
    // In order and relayed nowhere: the demuxer reads the packet where it lies, no copy.
    Feed(Packet.SequenceNumber, Packet.Payload, Packet.Marker);
  } else if ((item = reorder.Push(Packet.SequenceNumber, cacheItem{Packet.SequenceNumber, CopyPayload(), Packet.Marker}))) {
    Feed(item->Seq, std::move(item->Buf), item->Marker);
  }
  // Giving up on a lost packet moves the window without handing anything out: drain it anyway.
  while ((item = reorder.Pop())) Feed(item->Seq, std::move(item->Buf), item->Marker);
  if (reorder.Resync != resyncs_) {
    resyncs_ = reorder.Resync;
    Logger.Warn("rtp sequence resync", {log::Uint("seq", Packet.SequenceNumber), log::Uint("ssrc", Packet.SSRC)});
  }
}

void PSPublisher::Feed(uint16_t seq, util::Buffer payload, bool marker) {
  Feed(seq, payload.Bytes(), marker);
  if (relay_mode_ != 0 && relayTrack) relayTrack->Push(std::move(payload));
}

void PSPublisher::Feed(uint16_t seq, std::span<const uint8_t> payload, bool marker) {
  const uint16_t last = lastSeq.load(std::memory_order_relaxed);
  if (seq != uint16_t(last + 1)) {
    ++drops_;
    Logger.Debug("drop", {log::Uint("seq", seq), log::Uint("lastSeq", last)});
    // A pack with a hole is never taken apart; viewers resume at the next key frame.
    DecPSPackage.Lost();
    if (VideoTrack) VideoTrack->SetLostFlag();
  }
  DecPSPackage.Feed(payload, marker);
  lastSeq.store(seq, std::memory_order_relaxed);
}

void PSPublisher::ReceiveVideo(uint8_t stream_type, std::span<const uint8_t> frame, uint32_t pts, uint32_t dts) {
  if (!pub_video_ || relay_mode_ == 1) return;
  if (!VideoTrack) {
    auto choice = ChooseVideoTrack(stream_type, frame);
    if (!choice) return;
    // Until parameter sets show the codec no track could start anyway (it waits for a key frame
    // with them); after that many frames without any, the map is taken at its word.
    if (!choice->sniffed && !choice->confirmed && ++unconfirmed_video_ < kSniffFrames) return;
    if (choice->sniffed && choice->codec_id == kCodecIDH265) {
      Logger.Info("maybe h265", {log::Uint("type", choice->nal_type)});
    }
    if (choice->disagrees) {
      Logger.Warn("stream type disagrees with data", {log::Uint("type", stream_type), log::Uint("codec", choice->codec_id)});
    }
    CreateVideoTrack(choice->codec_id, {*pool});
    if (!VideoTrack) return;
  }
  VideoTrack->WriteAnnexB(pts, dts ? dts : pts, util::ReuseBuffer(frame));
}

void PSPublisher::ReceiveAudio(uint8_t stream_type, std::span<const uint8_t> frame, uint32_t pts, uint32_t dts) {
  (void)dts;
  if (!pub_audio_ || relay_mode_ == 1) return;
  if (!AudioTrack) {
    if (audio_unsupported_) return;
    AudioTrackChoice c = ChooseAudioTrack(stream_type, frame);
    switch (c.action) {
      case AudioTrackChoice::Action::kUnsupported:
        // Once, and the stream stops waiting for an audio track that will never come.
        Logger.Error("audio type not supported yet", {log::Uint("type", stream_type)});
        audio_unsupported_ = true;
        SetPubKinds(false, GetConfig().PubVideo);
        return;
      case AudioTrackChoice::Action::kDrop: return;
      case AudioTrackChoice::Action::kCreate: break;
    }
    if (c.disagrees) {
      Logger.Warn("stream type disagrees with data", {log::Uint("type", stream_type), log::Uint("codec", c.codec_id)});
    }
    audio_framing_ = c.framing;
    // A type-0 stream turned out to be ADTS: its AAC track takes no byte pool.
    if (stream_type == 0) {
      CreateAudioTrack(c.codec_id);
    } else {
      CreateAudioTrack(c.codec_id, {*pool});
    }
    if (!AudioTrack || !c.write_first) return;
  }
  if (audio_framing_ == AudioFraming::kADTS) {
    AudioTrack->WriteADTS(pts, util::ReuseBuffer(frame));
  } else {
    AudioTrack->WriteRawBytes(pts, util::ReuseBuffer(frame));
  }
}

void PSPublisher::ReceivePSM(std::span<const uint8_t> psm, bool has_audio, bool has_video) {
  if (relayTrack) relayTrack->SetPSM(psm);
  // The stream waits only for the tracks the device sends (and this plugin publishes).
  if (Config) {
    SetPubKinds(has_audio && pub_audio_ && relay_mode_ != 1 && !audio_unsupported_,
                has_video && pub_video_ && relay_mode_ != 1);
  }
}

void PSPublisher::OnEvent(const engine::Event& e) {
  if (e.As<engine::Admitted>()) {
    dumpLen = {};
    if (relay_mode_ != 0 && !relayTrack) {
      if (auto s = GetStream()) relayTrack = NewPSTrack(s);
    }
  } else if (e.As<engine::SEReplaced>()) {
    // Its reader may still be connected: it must neither write the stream's tracks (the new
    // publisher owns them) nor keep the SSRC from the next invite.
    Stop({log::Str("event", "replaced")});
    CloseDump();
    ForgetRegistration();
  } else if (e.As<engine::SEclose>() || e.As<engine::SEKick>()) {
    CloseDump();
    ForgetRegistration();
  }
  Publisher::OnEvent(e);
}

void PSPublisher::ForgetRegistration() {
  // Removed by the SSRC it was registered with: a publisher that never received a packet
  // still frees its SSRC, and a private port's stray SSRC cannot remove someone else's.
  int64_t ssrc = registered_ssrc_.load();
  if (ssrc < 0) ssrc = last_ssrc_.load(std::memory_order_relaxed);
  if (ssrc >= 0) conf_.RemoveStream(uint32_t(ssrc), this);
}

asio::awaitable<util::Error> PSPublisher::Receive(ReceiveOptions opts) {
  auto self = std::static_pointer_cast<PSPublisher>(shared_from_this());
  co_return co_await conf_.Receive(std::move(self), std::move(opts));
}

asio::awaitable<util::Error> PSPublisher::Replay(std::FILE* file) {
  util::Error err;
  std::vector<uint8_t> packet;
  while (!IsClosed()) {
    uint8_t head[6];
    if (std::fread(head, 1, sizeof head, file) != sizeof head) {
      err = util::ErrEOF;
      break;
    }
    const size_t n = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
    const auto delay = std::chrono::milliseconds(uint16_t(head[4] << 8 | head[5]));
    // An RTP packet never exceeds 64 KiB (its TCP framing length is 16 bits).
    if (n > 0xFFFF) {
      err = util::Error("dump record too long");
      break;
    }
    packet.resize(n);
    if (std::fread(packet.data(), 1, n, file) != n) {
      err = util::ErrEOF;
      break;
    }
    (void)PushPS(packet);
    if (delay.count() > 0) {
      util::Context ctx = Context();
      const bool slept = co_await ctx.Sleep(delay);
      if (!slept) break;
    }
  }
  std::fclose(file);
  co_return err;
}

}  // namespace plugins::ps
