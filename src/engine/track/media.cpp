/*
 * Turns what a publisher writes into frames of a ring that readers follow. RTP packets are put in
 * order, counted and passed to the codec's WriteRTPFrame; for a finished frame, Flush settles the
 * time stamps, sizes the ring, builds the views that readers need and steps to the next frame.
 * IDRing and HistoryRing mark the key frames where reading can start, and Flush grows the ring
 * rather than overwrite them until the size limit is reached. The write methods change the current
 * frame without a lock and so belong to one writer at a time; readers coordinate with it through
 * atomics, and the sequence header has its own mutex.
 */
#include "engine/track/media.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace engine::track {

using namespace std::chrono_literals;
using log::Int;
using log::Uint;

const util::Error ErrAVCCTooShort("AVCC data too short");

namespace {
// A DTS step larger than this (10 s at 90 kHz) is a jump of the source's clock, not time passing.
constexpr int64_t kMaxDtsStep = 900000;
}  // namespace

Media::Media() {
  // Packets the reorder queue discards go back to their pool instead of being lost.
  reorder_.OnDrop = [](RTPItem*&& item) { item->Recycle(); };
}

// Runs before the members are destroyed, so queued items are let go while the rest of the track
// still exists.
Media::~Media() { reorder_.Clear(); }

// The order of settings matters: the logger takes the name as it is at that moment, so a name has
// to come before the publisher or logger that should show it.
void Media::SetStuff(const Stuff& s) {
  std::visit(
      [this](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, util::BytesPool>) {
          BytesPool = v;
        } else if constexpr (std::is_same_v<T, uint8_t>) {
          PayloadType = v;
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          SampleRate = v;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<common::IPublisher>>) {
          if (!v) return;
          auto settings = v->GetPublishSettings();
          BufferTime = settings.BufferTime;
          流速控制.等待上限 = settings.SpeedLimit;
          Publisher = v;
          Logger = v->GetLogger().With({log::Str("track", Name)});
          // A ring that already exists is kept, so a change of publisher does not lose its frames.
          if (!Current()) Init(kInitialRingSize);
          // The low 32 bits of the object's address: the value stays the same for the life of the
          // track, whichever publisher feeds it.
          SSRC = uint32_t(reinterpret_cast<uintptr_t>(this));
        } else if constexpr (std::is_same_v<T, std::string>) {
          Name = v;
        } else if constexpr (std::is_same_v<T, common::TrackState>) {
          SetState(v);
        } else if constexpr (std::is_same_v<T, log::Logger>) {
          Logger = v.With({log::Str("track", Name)});
        }
      },
      s);
}

std::shared_ptr<const std::vector<uint8_t>> Media::GetSequenceHead() const {
  std::lock_guard lk(head_mu_);
  return sequence_head_;
}

// Replaces the shared vector and never edits it, so a reader holding the previous header can go on
// using it.
void Media::SetSequenceHead(std::span<const uint8_t> bytes) {
  std::lock_guard lk(head_mu_);
  // The same header again (in-band parameter sets each key frame) keeps the shared copy.
  if (sequence_head_ && std::equal(bytes.begin(), bytes.end(), sequence_head_->begin(), sequence_head_->end())) {
    return;
  }
  sequence_head_ = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

util::Error Media::WriteSequenceHead(util::Buffer header) {
  SetSequenceHead(header.Bytes());
  // Raised after the header is stored, so a reader that sees the new count finds this header or a
  // later one. It rises even when the bytes are unchanged.
  SequenceHeadSeq.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

util::Buffer Media::GetFromPool(const util::Buffer& b) {
  if (!b.Reuse()) return b;
  util::Buffer out = BytesPool.Get(b.Len());
  if (b.Len()) std::memcpy(out.data(), b.data(), b.Len());
  return out;
}

RTPItem* Media::GetRTPFromPool() {
  RTPItem* item = RtpPool.Get();
  // Only an item without a buffer of its own gets a new header and buffer. Its payload starts as
  // an empty view at the front of that buffer.
  if (!item->Value.Raw.Owned()) {
    auto& p = item->Value.Packet;
    p = util::RTPPacket();
    p.Version = 2;
    p.PayloadType = PayloadType;
    p.SSRC = SSRC;
    item->Value.Raw = BytesPool.Get(kRTPPayloadMax);
    p.Payload = std::span<const uint8_t>(item->Value.Raw.data(), size_t(0));
  }
  return item;
}

// Returns true when the frame was discarded. Exactly kMaxFrameBytes still passes, but exactly
// kMaxFramePackets does not, because TakeRTP is about to add one more packet.
bool Media::DropOversize(AVFrame& f) {
  if (f.AUList.ByteLength <= kMaxFrameBytes && f.RTP.size() < kMaxFramePackets) return false;
  Logger.Warn("frame too large", {Uint("bytes", f.AUList.ByteLength), Uint("packets", f.RTP.size())});
  f.Reset();
  return true;
}

// Checks the size before the push, so after an oversized frame the packet lands in the emptied
// one. The item is recycled here: callers go on with the returned slot and must not touch the
// item.
RTPFrame& Media::TakeRTP(RTPItem* item) {
  DropOversize(CurrentFrame());
  RTPFrame& slot = CurrentFrame().RTP.Push();
  slot = std::move(item->Value);
  item->Value.Clear();
  item->Recycle();
  return slot;
}

// Avoids copying where it can. A built packet has its slices gathered into one new buffer, while a
// payload lying inside Raw becomes a sub-buffer: at offset 12 with 1188 bytes it is SubBuf(12,
// 1188). Other payloads go through GetFromPool.
util::Buffer Media::PayloadOf(const RTPFrame& pkt) {
  if (pkt.Built()) {
    util::Buffer out = BytesPool.Get(pkt.PayloadLen());
    size_t off = 0;
    pkt.ForEachPayload([&](std::span<const uint8_t> s) {
      if (!s.empty()) std::memcpy(out.data() + off, s.data(), s.size());
      off += s.size();
    });
    return out;
  }
  const auto& p = pkt.Packet.Payload;
  if (pkt.Raw.Owned() && p.data() >= pkt.Raw.data() && p.data() + p.size() <= pkt.Raw.data() + pkt.Raw.Len()) {
    return pkt.Raw.SubBuf(size_t(p.data() - pkt.Raw.data()), p.size());
  }
  return GetFromPool(util::Buffer::View(p));
}

// The default discards the packet. An override takes over the item and has to see that it is
// recycled.
void Media::WriteRTPFrame(RTPItem* item) {
  item->Value.Clear();
  item->Recycle();
}

void Media::DeliverRTP(RTPItem* item) {
  auto& p = item->Value.Packet;
  p.SSRC = SSRC;
  // The payload view ends before the padding: a sender re-marshalling the header must not claim it.
  p.Padding = false;
  p.PaddingSize = 0;
  size_t payload = item->Value.PayloadLen();
  // Counts the payload plus the 12-byte fixed RTP header; extensions are not included.
  CurrentFrame().BytesIn += int64_t(payload + 12);
  lastSeq2 = lastSeq;
  lastSeq = p.SequenceNumber;
  // The first packet has no predecessor to compare with. After that the 16-bit difference counts
  // the gap: 10 then 13 gives 2 lost, and 65535 then 0 gives none.
  if (rtp_started_) {
    DropCount += uint16_t(lastSeq - lastSeq2 - 1);
  }
  rtp_started_ = true;
  // Checked after the sequence bookkeeping, so an empty packet is not mistaken for a lost one, yet
  // it never reaches the codec.
  if (payload == 0) {
    if (Logger.Enabled(log::Level::Debug)) {
      std::string ext = "[";
      p.ForEachExtension([&](const util::RTPPacket::Ext& e) {
        if (ext.size() > 1) ext += ",";
        ext += std::to_string(e.id);
      });
      ext += "]";
      Logger.Debug("rtp payload is empty", {Uint("ts", p.Timestamp), log::Json("ext", ext), Uint("seq", p.SequenceNumber)});
    }
    item->Value.Clear();
    item->Recycle();
    return;
  }
  WriteRTPFrame(item);
}

void Media::WriteRTP(RTPItem* item) {
  // A packet that came early may stay queued, and one that fills a gap may free several, so the
  // queue is drained after each push. The item must not be used after this.
  if (auto out = reorder_.Push(item->Value.Packet.SequenceNumber, item)) DeliverRTP(*out);
  while (auto next = reorder_.Pop()) DeliverRTP(*next);
}

// Entry for packets that skip the reorder queue, with the same counting as DeliverRTP. The pool
// item is taken only after the empty check, so that early return has nothing to give back.
void Media::WriteRTPPack(RTPFrame&& packet) {
  auto& p = packet.Packet;
  p.SSRC = SSRC;
  p.Padding = false;
  p.PaddingSize = 0;
  size_t payload = packet.PayloadLen();
  CurrentFrame().BytesIn += int64_t(payload + 12);
  lastSeq2 = lastSeq;
  lastSeq = p.SequenceNumber;
  if (rtp_started_) DropCount += uint16_t(lastSeq - lastSeq2 - 1);
  rtp_started_ = true;
  if (payload == 0) return;
  RTPItem* item = RtpPool.Get();
  if (packet.Raw.Owned() || packet.Built()) {
    item->Value = std::move(packet);
  } else {
    item->Value.Unmarshal(packet.Marshal());  // the payload's owner is not known: keep a copy
  }
  item->reset = true;
  WriteRTPFrame(item);
}

// For input without a separate decode time: both stamps get the same value.
void Media::generateTimestamp(uint32_t pts) {
  auto& f = CurrentFrame();
  f.PTS = pts;
  f.DTS = pts;
}

// Without a publisher or stream, time counts from the creation of the track.
SteadyClock::time_point Media::StreamStart() const {
  if (auto pub = Publisher.lock()) {
    if (auto stream = pub->GetStream()) return stream->GetStartTime();
  }
  return created_;
}

// A track of a publisher whose tracks share one clock continues the time line its first track
// started, so frames of equal DTS get equal time stamps across tracks (a first DTS 10 s away from
// it is a clock of its own after all). Other tracks start from the time since the stream started.
Duration Media::StartStamp(int64_t dts) const {
  const auto own = std::chrono::duration_cast<Duration>(SteadyClock::now() - StreamStart());
  auto pub = Publisher.lock();
  common::TimeBase* base = pub ? pub->SharedTimeBase() : nullptr;
  if (!base) return own;
  // Testing and setting the base under one lock makes tracks that start at the same moment agree
  // on a single time line.
  std::lock_guard lk(base->Mu);
  if (!base->Set) {
    base->Set = true;
    base->DTS = dts;
    base->Stamp = own;
    return own;
  }
  const int64_t step = dts - base->DTS;
  if (step > kMaxDtsStep || step < -kMaxDtsStep) return own;
  // At 90 kHz, 90 ticks are one millisecond. With a base of DTS 90000 at 200 ms, a first DTS of
  // 94500 is 4500 ticks or 50 ms later and starts at 250 ms. A track that begins before the base
  // may come out negative and is held at zero.
  return std::max(Duration(0), base->Stamp + Duration(step * 1000000 / 90));
}

// Marks the frame being written as a key frame, so it has to run before Flush steps on. With a
// BufferTime, key frames are also listed and HistoryRing stays at the oldest; otherwise only the
// latest is remembered. Releasing older frames is left to Flush, after the step.
void Media::AddIDR() {
  Node* cur = Current();
  if (BufferTime > Duration(0)) {
    auto* item = idr_pool_.Get();
    item->Value = cur;
    IDRList.Push(item);
    if (!HistoryRing.load(std::memory_order_relaxed)) HistoryRing.store(cur, std::memory_order_release);
  }
  IDRing.store(cur, std::memory_order_release);
  release_pending_ = true;
}

// Empties frames older than the first one a new reader could start from, so their memory does not
// wait for the ring to come round. It does nothing while the track has a reader.
void Media::ReleaseUnreachable() {
  release_pending_ = false;
  // Pairs with the fence of a reader that counts itself in before loading IDRing: either it sees
  // the new key frame (and never enters what is released here) or this sees the reader.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ReaderCount.load(std::memory_order_relaxed) != 0) return;
  Node* keep = HistoryRing.load(std::memory_order_relaxed);
  if (!keep) keep = IDRing.load(std::memory_order_relaxed);
  if (!keep) return;
  Node* cur = Current();
  // The last written frame is spared, because the next Flush reads its DTS, PTS and time stamp.
  const AVFrame* last = LastValue();
  for (Node* p = cur->Next(); p != keep && p != cur && &p->Value != last; p = p->Next()) {
    if (!p->Value.Lock().Idle() || !p->Value.StartWrite()) continue;
    p->Value.Reset();
    p->Value.Ready();
  }
}

// Gives up the oldest listed key frame; history then starts at the next one, or nowhere when the
// list is empty.
void Media::ShiftIDR() {
  if (auto* item = IDRList.Shift()) item->Recycle();
  HistoryRing.store(IDRList.Length ? IDRList.Front()->Value : nullptr, std::memory_order_release);
}

// Shrinks the ring by at most 5 frames a call and keeps slack above the gop frames needed: with
// size 40, a gop of 28 leaves 12 and nothing happens, while 27 leaves 13 and goes on. While there
// are readers, a shrink that could go below kRingSize is refused.
void Media::narrow(int gop) {
  int before = Size.load();
  if (before - gop < 13) return;
  if (before - 5 < kRingSize && ReaderCount.load(std::memory_order_relaxed) > 0) return;
  // Only the oldest frames nobody is inside: a reader a group behind keeps its place.
  int idle = 0;
  for (Node* p = Current()->Next(); idle < 5 && p->Value.Lock().Idle(); p = p->Next()) ++idle;
  Reduce(idle);
  if (Logger.Enabled(log::Level::Trace)) Logger.Trace("resize", {Int("before", before), Int("after", Size.load())});
}

RTPFrame& Media::BeginRTPPacket(AVFrame& frame) {
  RTPFrame& r = frame.RTP.Push();
  auto& p = r.Packet;
  p.Version = 2;
  p.PayloadType = PayloadType;
  p.SSRC = SSRC;
  p.Marker = false;
  // Converts from 90 kHz to the track's rate: a PTS of 4500 at 48000 Hz becomes 2400. The product
  // is formed in 64 bits because it would soon overflow 32.
  p.Timestamp = SampleRate == 90000 ? uint32_t(frame.PTS) : uint32_t(uint64_t(SampleRate) * uint64_t(frame.PTS) / 90000);
  return r;
}

// Called once a packet is filled. If its payload is too large, all RTP packets of the frame are
// dropped, so no reader gets part of a frame, and false tells the caller to stop packetizing.
bool Media::EndRTPPacket(AVFrame& frame) {
  if (frame.RTP.back().PayloadLen() <= kRTPPayloadMax) return true;
  Logger.Error("rtp payload write error");
  for (size_t i = 0; i < frame.RTP.size(); ++i) {
    const RTPFrame& r = frame.RTP[i];
    size_t j = 0;
    r.ForEachPayload([&](std::span<const uint8_t> s) {
      Logger.Error("rtp payload", {Uint("i", i), Uint("j", j++), Uint("len", s.size())});
    });
  }
  frame.RTP.Clear();
  return false;
}

// The marker tells a receiver that the frame is complete, so this belongs after the last packet
// has been added.
void Media::FinishRTP(AVFrame& frame) {
  if (!frame.RTP.empty()) frame.RTP.back().Packet.Marker = true;
}

// Adds views of n bytes starting at offset from, across buffer borders. For buffers of 100 and 50
// bytes, from 80 and n 40 give 20 bytes of the first and 20 of the second. Nothing is copied, so
// the unit must outlive the packet.
void Media::AddUnitSlices(RTPFrame& packet, const util::BLL& unit, size_t from, size_t n) {
  for (auto& b : unit) {
    if (n == 0) return;
    if (from >= b.Len()) {
      from -= b.Len();
      continue;
    }
    size_t take = std::min(n, b.Len() - from);
    packet.Slices.emplace_back(b.data() + from, take);
    from = 0;
    n -= take;
  }
}

void Media::Flush() {
  AVFrame& cur = CurrentFrame();
  const AVFrame& pre = *LastValue();
  const int64_t origin = cur.DTS;
  // A zero Timestamp means the source gave none, and it is then derived from the DTS.
  const bool has_ts = cur.Timestamp != Duration(0);
  if (GetState() == common::TrackState::Offline) {
    SetState(common::TrackState::Online);
    // The offset between the new source's clock and the old time line, in nanoseconds when the
    // source gives time stamps and in 90 kHz ticks otherwise. If the last DTS was 90000 and the
    // new one is 500000, the offset is 410000; this frame becomes 90900, and a following 503600
    // becomes 93600.
    deltaTs = has_ts ? (cur.Timestamp - pre.Timestamp).count() : cur.DTS - pre.DTS;
    cur.DTS = pre.DTS + 900;
    cur.PTS = pre.PTS + 900;
    cur.Timestamp = pre.Timestamp + 1ms;
    Logger.Info("track back online", {Int("delta", deltaTs)});
  } else if (deltaTs != 0) {
    if (has_ts) {
      // Nanoseconds to ticks: 20 ms, or 20000000, gives 1800.
      int64_t d90 = deltaTs * 90 / 1000000;
      cur.DTS -= d90;
      cur.PTS -= d90;
      cur.Timestamp -= Duration(deltaTs);
    } else {
      cur.DTS -= deltaTs;
      cur.PTS -= deltaTs;
    }
  }
  auto& rate = 流速控制;
  if (rate.started) {
    if (!has_ts) {
      int64_t jump = cur.DTS - pre.DTS;
      if (jump > kMaxDtsStep || jump < -kMaxDtsStep) {
        // Uses the DTS as it arrived, before any earlier offset was subtracted, so the new offset
        // replaces the old one instead of adding to it.
        deltaTs = origin - pre.DTS;
        cur.DTS = pre.DTS + 900;
        cur.PTS = pre.PTS + 900;
        Logger.Warn("track dts reset", {Int("delta1", jump), Int("delta2", deltaTs)});
      }
      int64_t ticks = cur.DTS - rate.起始dts;
      if (cur.DTS < rate.起始dts) ticks += int64_t(1) << 32;
      // Computed from the first frame each time, so rounding errors do not add up over a long
      // stream.
      cur.Timestamp = rate.起始时间戳 + Duration(ticks * 1000000 / 90);
    }
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(cur.Timestamp - pre.Timestamp).count();
    cur.DeltaTime = uint32_t(ms);  // a negative step wraps by 2^32 ms
  } else {
    // The first frame fixes the origin of later time stamps and, with the wall time beside it, of
    // the speed control below.
    cur.DeltaTime = 0;
    if (!has_ts) cur.Timestamp = StartStamp(cur.DTS);
    rate.started = true;
    rate.起始时间 = SteadyClock::now();
    rate.起始时间戳 = cur.Timestamp;
    rate.起始dts = cur.DTS;
  }
  if (Logger.Enabled(log::Level::Trace)) {
    Logger.Trace("flush", {Uint("seq", cur.Sequence), Int("dts0", origin), Int("dts1", pre.DTS), Int("dts2", cur.DTS),
                           Uint("delta", cur.DeltaTime), log::Dur("timestamp", cur.Timestamp),
                           Uint("au", cur.AUList.Len()), Uint("rtp", cur.RTP.size()), Uint("avcc", cur.AVCC.ByteLength),
                           Uint("raw", cur.AUList.ByteLength), Int("bps", GetBPS())});
  }
  if (BufferTime > Duration(0) && IDRList.Length >= 2) {
    Node* second = IDRList.Front()->Next->Value;
    // The oldest key frame goes only when the second is itself older than BufferTime, so the
    // history left still covers that time. With 5 s and key frames at 0, 2 and 4 s, a frame at 7.1
    // s drops the one at 0.
    if (cur.Timestamp - second->Value.Timestamp > BufferTime) {
      ShiftIDR();
      Node* history = HistoryRing.load(std::memory_order_relaxed);
      uint32_t distance = cur.Sequence - history->Value.Sequence;
      if (distance > 5) narrow(int(distance - 5));
    }
  }
  Node* next = Current()->Next();
  // Step will move the writer onto next. If a marked key frame sits there, the ring has to grow
  // first, or the frame would be overwritten.
  if (next != IDRing.load(std::memory_order_relaxed) && next != HistoryRing.load(std::memory_order_relaxed)) {
    // Readers get the slack of a full ring back: one that falls behind, or waits for a frame
    // while a source bursts, is not lapped by a ring cut to one group of pictures.
    if (Size.load(std::memory_order_relaxed) < kRingSize && ReaderCount.load(std::memory_order_relaxed) > 0) Glow(5);
  } else {
    int before = Size.load();
    if (before < kMaxRingSize) {
      Glow(5);
      if (Logger.Enabled(log::Level::Trace)) Logger.Trace("resize", {Int("before", before), Int("after", Size.load())});
    } else {
      // A source that sends no key frame for this long: give the key frame up rather than grow
      // without bound. Readers then start at the writer.
      Logger.Warn("ring full, key frame given up", {Int("size", before)});
      // When the latest key frame is the one in the way, all older ones go with it; otherwise only
      // the oldest of the history is given up.
      if (next == IDRing.load(std::memory_order_relaxed)) {
        while (auto* item = IDRList.Shift()) item->Recycle();
        HistoryRing.store(nullptr, std::memory_order_release);
        IDRing.store(nullptr, std::memory_order_release);
      } else {
        ShiftIDR();
      }
    }
  }
  // Views are built only for formats that have readers and that the source did not already supply.
  // This comes before Step, since readers may enter the frame afterwards.
  if (!cur.AUList.Empty()) {
    if (common::EnableRTP.load(std::memory_order_relaxed) && cur.RTP.empty() &&
        RTPReaders.load(std::memory_order_acquire) > 0) {
      CompleteRTP(cur);
    }
    if (common::EnableAVCC.load(std::memory_order_relaxed) && cur.AVCC.Empty() &&
        AVCCReaders.load(std::memory_order_acquire) > 0) {
      CompleteAVCC(cur);
    }
  }
  const Duration ts = cur.Timestamp;
  const int64_t bytes_in = cur.BytesIn;
  if (!Step()) {
    cur.Reset();  // disposed: nobody reads any more; do not let the frame pile up
    return;
  }
  // Waits until after the step, when the new key frame can be read, before older frames are
  // emptied.
  if (release_pending_) ReleaseUnreachable();
  // Statistics after the step, on the time the frame was released (one clock read per frame).
  ComputeBPS(bytes_in, cur.WriteTime);
  MarkWritten(cur.WriteTime);
  if (rate.等待上限 >= Duration(1)) {
    // Media time passed minus real time passed since the first frame. With 3 s of media after 2 s,
    // the source is 1 s ahead, and a limit of 500 ms makes the delay 500 ms. A lead of up to 100
    // ms is tolerated. The delay is only recorded here; Flush itself does not sleep.
    Duration ahead = ts - (rate.起始时间戳 + std::chrono::duration_cast<Duration>(SteadyClock::now() - rate.起始时间));
    if (ahead > 100ms) {
      speed_delay_ = std::min(ahead, rate.等待上限);
      if (Logger.Enabled(log::Level::Trace)) Logger.Trace("speed control", {log::Dur("sleep", speed_delay_)});
    }
  }
}

// Builds the RTP view in the caller's own frame, so f, which other readers may be using, is left
// unchanged.
void Media::PacketizeRTP(const AVFrame& f, AVFrame& out) {
  out.Reset();
  out.Assign(f);
  CompleteRTP(out);
}

void Media::FormAVCC(const AVFrame& f, AVFrame& out) {
  out.Reset();
  out.Assign(f);
  CompleteAVCC(out);
}

void Media::Dispose() {
  Base::Dispose();
}

// Stores the size and the first 10 bytes of the last frame for MarshalJSON, which reads only these
// copies. Without a frame, the previous snapshot stays.
void Media::SnapForJson() {
  const AVFrame* last = LastValue();
  if (!last) return;
  RawSize = int(last->AUList.ByteLength);
  RawPart.clear();
  for (auto& unit : last->AUList) {
    for (auto& b : unit) {
      for (size_t i = 0; i < b.Len() && RawPart.size() < 10; ++i) RawPart.push_back(b[i]);
    }
  }
}

// RawSize and RawPart are as fresh as the last SnapForJson call, so that has to come first; the
// other values are read now.
std::string Media::MarshalJSON() const {
  std::string part = "[";
  for (size_t i = 0; i < RawPart.size(); ++i) part += fmt::format("{}{}", i ? "," : "", RawPart[i]);
  part += "]";
  return fmt::format(
      R"({{"Name":"{}","State":{},"BPS":{},"FPS":{},"Drops":{},"RawSize":{},"RawPart":{},"BufferTime":{},)"
      R"("PayloadType":{},"SSRC":{},"SampleRate":{},"SequenceHeadSeq":{},"ReaderCount":{},"Size":{}}})",
      Name, int(GetState()), GetBPS(), GetFPS(), GetDrops(), RawSize, part, BufferTime.count(), PayloadType, SSRC,
      SampleRate, SequenceHeadSeq.load(), GetReaderCount(), GetRBSize());
}

}  // namespace engine::track
