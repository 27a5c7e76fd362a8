#pragma once
// Media: an audio or video track. The publisher's task writes units into the current frame
// through the codec tracks (h264.h, h265.h, av1.h, aac.h, g711.h, opus.h); Flush completes the
// frame (time line, key-frame bookkeeping, RTP and FLV views) and steps the ring, which hands it
// to every reader.
//
// Publisher side (one task):
//   auto video = track::NewH264(publisher);            // or NewH265, NewAAC, NewG711(pub, alaw)...
//   video->WriteAnnexB(pts, dts, buffer);              // PS demuxer: one access unit (dts 0: derive)
//   audio->WriteADTS(pts, buffer);                     // AAC from PS
//   video->WriteAVCC(ts_ms, std::move(body_chain));    // RTMP/FLV publishers
//   auto* item = video->GetRTPFromPool();              // RTP publishers:
//   item->Value.Unmarshal(packet_buffer);              //   parse (no copy), then
//   video->WriteRTP(item);                             //   reorder window, depacketise
//   co_await Sleep(video->TakeSpeedDelay());           // file replays: pacing owed, if any
// Hand over owned Buffers (Buffer::CopyOf, a BytesPool buffer, or a view of one): the track keeps
// views of them. A plain view (ReuseBuffer) is copied into the track's pool.
//
// Reader side: see reader.h (AVRingReader). What readers use from a track besides the frames:
// IDRing (latest key frame), HistoryRing (oldest kept key frame), GetSequenceHead() and
// SequenceHeadSeq (FLV decoder configuration and its change counter), Video::GetParamaterSets(),
// SampleRate, PayloadType, SSRC.
//
// Threads: every write operation runs on the publisher's task. IDRing, HistoryRing, the
// sequence head, parameter sets, State and the statistics are safe to read from other tasks.
#include "engine/common/track.h"
#include "engine/track/base.h"
#include "engine/util/bytes_pool.h"
#include "engine/util/list.h"
#include "engine/util/rtp_reorder.h"

#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace engine::track {

using common::AVFrame;
using common::RTPFrame;
using common::RTPItem;

// Values SetStuff understands (a nested list is a std::vector<Stuff>).
using Stuff = std::variant<util::BytesPool, uint8_t, uint32_t, std::shared_ptr<common::IPublisher>, std::string,
                           common::TrackState, log::Logger>;

extern const util::Error ErrAVCCTooShort;  // "AVCC data too short"

class Media : public Base<AVFrame, common::AVTrack> {
 public:
  static constexpr size_t kRTPPayloadMax = 1460;  // the raw buffer of an RTP item
  // A ring starts small and grows by five nodes whenever the writer would reach the newest key
  // frame (or the oldest one kept for buffertime), so a track nobody watches holds one group of
  // pictures. While readers are on it, it grows (and stays) up to kRingSize, their slack.
  static constexpr int kInitialRingSize = 16;
  static constexpr int kRingSize = 256;
  // Bounds against sources that never end a frame or never send another key frame.
  static constexpr int kMaxRingSize = 4096;
  static constexpr size_t kMaxFrameBytes = 32 << 20;
  static constexpr size_t kMaxFramePackets = 32768;

  Media();
  ~Media() override;

  // Configures the track: a BytesPool becomes its pool, a uint8_t its PayloadType, a uint32_t its
  // SampleRate, a publisher its owner (settings, logger, a ring of 256 frames, SSRC), a string its
  // Name, a TrackState its State, a Logger its logger; lists are applied in order.
  void SetStuff(const Stuff& s);
  void SetStuff(const std::vector<Stuff>& list) {
    for (auto& s : list) SetStuff(s);
  }
  template <class A, class B, class... Rest>
  void SetStuff(A&& a, B&& b, Rest&&... rest) {
    SetStuff(std::forward<A>(a));
    SetStuff(std::forward<B>(b), std::forward<Rest>(rest)...);
  }

  Duration BufferTime{0};
  uint8_t PayloadType = 0;
  std::atomic<Node*> IDRing{nullptr};       // the latest key frame
  std::atomic<Node*> HistoryRing{nullptr};  // the oldest key frame kept (BufferTime > 0)
  util::List<Node*> IDRList;                // key frames kept, oldest first
  uint32_t SSRC = 0;
  uint32_t SampleRate = 0;
  util::BytesPool BytesPool;
  util::Pool<RTPFrame> RtpPool;
  std::atomic<int> SequenceHeadSeq{0};
  // Readers that play the RTP form. The writer packetises frames only while there are some;
  // a frame written before has none, and such a reader packetises it itself (PacketizeRTP).
  std::atomic<int> RTPReaders{0};
  // Readers that play the AVCC (FLV body) form, likewise: without them the writer builds none
  // (FormAVCC builds a frame's for such a reader).
  std::atomic<int> AVCCReaders{0};

  struct RateLimiter {
    bool started = false;
    Duration 起始时间戳{0};                // time line value of the first frame
    int64_t 起始dts = 0;                   // DTS of the first frame
    Duration 等待上限{0};                  // most one frame may be held back (SpeedLimit)
    SteadyClock::time_point 起始时间{};    // when the first frame was written
  } 流速控制;

  // The FLV decoder configuration (empty until known).
  std::shared_ptr<const std::vector<uint8_t>> GetSequenceHead() const;

  AVFrame& CurrentFrame() override { return Current()->Value; }
  const AVFrame* PreFrame() const override { return LastValue(); }
  util::Buffer GetFromPool(const util::Buffer& b) override;
  RTPItem* GetRTPFromPool() override;
  void SetSpeedLimit(Duration d) override { 流速控制.等待上限 = d; }
  Duration TakeSpeedDelay() override { return std::exchange(speed_delay_, Duration(0)); }
  void WriteRTP(RTPItem* item) override;
  void WriteRTPPack(RTPFrame&& packet) override;
  util::Error WriteSequenceHead(util::Buffer header) override;
  void Flush() override;
  void SnapForJson() override;
  std::string MarshalJSON() const override;
  void Dispose() override;
  // The RTP form of f built into out, a frame of the caller's own (its units share f's bytes).
  // Any task may call it: packetising reads only the frame and the track's fixed settings.
  void PacketizeRTP(const AVFrame& f, AVFrame& out);
  // out: f's units with their AVCC form, for a reader of a frame written without one.
  void FormAVCC(const AVFrame& f, AVFrame& out);

  // Codec hooks, overridden by the codec tracks.
  virtual void CompleteAVCC(AVFrame& frame) { (void)frame; }
  virtual void CompleteRTP(AVFrame& frame) { (void)frame; }
  virtual util::Buffer GetNALU_SEI() { return {}; }
  virtual void WriteRTPFrame(RTPItem* item);
  virtual void WriteSliceBytes(util::Buffer slice) { (void)slice; }
  virtual void generateTimestamp(uint32_t pts);
  virtual util::Error writeAVCCFrame(uint32_t ts, util::BLLReader& r, util::BLL& body) {
    (void)ts, (void)r, (void)body;
    return {};
  }

  // RTP intake state: sequence numbers of the last and the previous delivered packet.
  uint16_t lastSeq = 0;
  uint16_t lastSeq2 = 0;

 protected:
  // Packetising, for CompleteRTP: a packet of frame with the track's header fields; the caller
  // fills Prefix/Slices and closes it with EndRTPPacket (false: it did not fit; the error is
  // logged and the frame keeps no packets). FinishRTP marks the last packet.
  RTPFrame& BeginRTPPacket(AVFrame& frame);
  bool EndRTPPacket(AVFrame& frame);
  void FinishRTP(AVFrame& frame);
  // Appends slices covering [from, from+n) of unit to packet.
  static void AddUnitSlices(RTPFrame& packet, const util::BLL& unit, size_t from, size_t n);
  // Moves the item's packet into the current frame's RTP list and recycles the item.
  RTPFrame& TakeRTP(RTPItem* item);
  // A frame past kMaxFrameBytes or kMaxFramePackets is dropped ("frame too large"); true then.
  bool DropOversize(AVFrame& frame);
  // The payload of a packet as a buffer the track may keep (a view of Raw, or a pooled copy).
  util::Buffer PayloadOf(const RTPFrame& pkt);

  void SetSequenceHead(std::span<const uint8_t> bytes);
  void AddIDR();
  void ShiftIDR();
  // Frames older than the key frame readers start from are unreachable while no reader is on the
  // track: their units go back to the pool at once instead of when the writer comes round.
  void ReleaseUnreachable();
  void narrow(int gop);
  // When the current frame's stream began (the stream's start, else the track's creation).
  SteadyClock::time_point StreamStart() const;
  // Where this track's first frame (of DTS dts) lies on the time line.
  Duration StartStamp(int64_t dts) const;

  int64_t deltaTs = 0;  // ns with a time line, 90 kHz ticks without (as the frames' times go)
  bool iframeReceived = false;
  Duration speed_delay_{0};
  util::RTPReorder<RTPItem*> reorder_;
  bool rtp_started_ = false;
  bool release_pending_ = false;  // a key frame was added: release what lies before it

 private:
  void DeliverRTP(RTPItem* item);
  mutable std::mutex head_mu_;
  std::shared_ptr<const std::vector<uint8_t>> sequence_head_;
  util::Pool<Node*> idr_pool_;
  SteadyClock::time_point created_ = SteadyClock::now();
  int RawSize = 0;
  std::vector<uint8_t> RawPart;
};

}  // namespace engine::track
