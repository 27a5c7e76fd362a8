/*
 * Fills the current frame of a video track from Annex B, single NAL units or FLV bodies and
 * publishes it through Flush. The write methods set the timestamps and split the input into units
 * in AUList; Flush then drops the frame or hands it to Media::Flush, and calls Attach once, after
 * the first key frame that passes. CompleteAVCC goes the other way and builds an FLV body from the
 * units. The SPS info and the parameter set snapshot are shared with other tasks under info_mu_,
 * whereas the frame and its flags are used without that lock.
 */
#include "engine/track/video.h"

#include "engine/codec/codec.h"

#include <fmt/format.h>

namespace engine::track {

using log::Int;
using log::Uint;

codec::SPSInfo Video::GetSPSInfo() const {
  std::lock_guard lk(info_mu_);
  return info_;
}

void Video::SetSPSInfo(const codec::SPSInfo& info) {
  std::lock_guard lk(info_mu_);
  info_ = info;
}

std::shared_ptr<const common::ParamaterSets> Video::GetParamaterSets() const {
  std::lock_guard lk(info_mu_);
  return sets_snapshot_;
}

void Video::SetParamaterSet(size_t i, std::span<const uint8_t> bytes) {
  if (sets_.Sets.size() <= i) sets_.Sets.resize(i + 1);
  auto& slot = sets_.Sets[i];
  // An unchanged set leaves both sets_changed_ and the published snapshot alone, so repeated sets
  // cost one comparison.
  if (std::equal(bytes.begin(), bytes.end(), slot.begin(), slot.end())) return;
  slot.assign(bytes.begin(), bytes.end());
  sets_changed_ = true;
  // The copy is made before the lock is taken, which keeps the locked part to a pointer swap.
  // Readers holding the old snapshot keep it intact, since a published one is never modified.
  auto snap = std::make_shared<const common::ParamaterSets>(sets_);
  std::lock_guard lk(info_mu_);
  sets_snapshot_ = std::move(snap);
}

void Video::AppendUnit(const util::Buffer& slice) {
  AVFrame& f = CurrentFrame();
  DropOversize(f);
  util::BLL& unit = f.AUList.PushNew();
  unit.Push(GetFromPool(slice));
  // Pushing into the unit updates only that unit's ByteLength; the list's total has to be raised
  // separately.
  f.AUList.Grow(slice.Len());
}

bool Video::AppendToLastUnit(const util::Buffer& slice) {
  AVFrame& f = CurrentFrame();
  if (DropOversize(f) || f.AUList.Empty()) return false;
  f.AUList.Back().Push(GetFromPool(slice));
  f.AUList.Grow(slice.Len());
  return true;
}

void Video::generateTimestamp(uint32_t pts) {
  // A track that is offline starts with a fresh estimator, so earlier timestamps do not influence
  // the new DTS values.
  if (GetState() == common::TrackState::Offline) dtsEst = util::DTSEstimator();
  AVFrame& f = CurrentFrame();
  f.PTS = pts;
  f.DTS = dtsEst.Feed(pts);
}

void Video::WriteAnnexB(uint32_t pts, uint32_t dts, util::Buffer frame) {
  AVFrame& f = CurrentFrame();
  if (dts == 0) {
    generateTimestamp(pts);
  } else {
    f.PTS = pts;
    f.DTS = dts;
  }
  f.BytesIn += int64_t(frame.Len());
  // Bytes the caller reuses are copied once, the whole access unit into a block of its exact
  // size, and its units become views of it: a copy per unit into power-of-two pool buffers held
  // a third more memory per frame, and a frame is held as long as the ring keeps it.
  if (frame.Reuse()) frame = util::Buffer::CopyOf(frame.Bytes());
  common::ForEachAnnexBUnit(frame.Bytes(), [&](size_t off, size_t len) { WriteSliceBytes(frame.SubBuf(off, len)); });
  // If no unit was appended, nothing is published and the current frame stays open for the next
  // write.
  if (!CurrentFrame().AUList.Empty()) Flush();
}

void Video::WriteNalu(uint32_t pts, uint32_t dts, util::Buffer nalu) {
  AVFrame& f = CurrentFrame();
  if (dts == 0) {
    generateTimestamp(pts);
  } else {
    f.PTS = pts;
    f.DTS = dts;
  }
  f.BytesIn += int64_t(nalu.Len());
  WriteSliceBytes(std::move(nalu));
  if (!CurrentFrame().AUList.Empty()) Flush();
}

util::Error Video::WriteAVCC(uint32_t ts, util::BLL&& body) {
  // The check also guarantees that the unchecked reads of the first two bytes below have something
  // to return.
  if (body.ByteLength < 6) {
    Logger.Error("AVCC data too short", {Uint("len", body.ByteLength)});
    return util::ErrShortWrite;
  }
  // Keep only buffers the track may hold on to.
  for (auto& b : body.MutableBuffers()) {
    // This must precede the split, because the units become views sharing these buffers.
    if (b.Reuse()) b = GetFromPool(b);
  }
  AVFrame& f = CurrentFrame();
  auto r = body.NewReader();
  uint8_t b0 = *r.ReadByte();
  // The mask removes the top bit, which is tested separately: 0x17 and 0x91 both give kind 1, a
  // key frame.
  uint8_t kind = (b0 >> 4) & 7;
  f.IFrame = kind == 1 || kind == 4;
  util::Error err;
  if (b0 & 0x80) {
    r.Skip(4);  // FourCC
    uint8_t type = b0 & 0x0f;
    if (type == codec::PacketTypeSequenceStart) {
      util::Buffer header = util::Buffer::Make(body.ByteLength);
      body.CopyTo(header.data());
      body.Clear();
      return WriteSequenceHead(std::move(header));
    }
    if (type != codec::PacketTypeCodedFrames && type != codec::PacketTypeCodedFramesX) return {};
    err = writeAVCCFrame(ts, r, body);
  } else {
    uint8_t type = *r.ReadByte();
    if (type == 0) {
      util::Buffer header = util::Buffer::Make(body.ByteLength);
      body.CopyTo(header.data());
      body.Clear();
      return WriteSequenceHead(std::move(header));
    }
    err = writeAVCCFrame(ts, r, body);
  }
  if (err) return err;
  // The body is moved only now because the reader points into it until the units have been cut.
  CurrentFrame().WriteAVCC(ts, std::move(body));
  Flush();
  return {};
}

util::Error Video::writeAVCCFrame(uint32_t ts, util::BLLReader& r, util::BLL& body) {
  AVFrame& f = CurrentFrame();
  auto cts = r.ReadBE(3);
  if (!cts) return cts.error();
  // Shifting up and back extends the sign of the 24-bit value: 0xFFFFD8 becomes -40. With ts 1000
  // the PTS is 960 * 90 = 86400 and the DTS 90000.
  int32_t ct = int32_t(*cts << 8) >> 8;  // SI24
  f.PTS = (int64_t(ts) + ct) * 90;
  f.DTS = int64_t(ts) * 90;
  while (r.CanRead()) {
    auto len = r.ReadBE(nalulenSize);
    // A tail too short for a length field ends the loop without an error, and the units read so
    // far are kept.
    if (!len) break;
    size_t remain = r.Remaining();
    // WriteNTo would silently append fewer bytes, so the length is checked first. On failure the
    // units already split off are discarded with the frame.
    if (*len > remain) {
      Logger.Error("read nalu length error", {Uint("nalulen", *len), Uint("remain", remain)});
      body.Clear();
      f.Reset();
      return util::Error(fmt::format("read nalu length error: {} > {}", *len, remain));
    }
    util::BLL& unit = f.AUList.PushNew();
    r.WriteNTo(*len, unit);
    f.AUList.Grow(*len);
  }
  return {};
}

util::Error Video::WriteSequenceHead(util::Buffer header) {
  Media::WriteSequenceHead(std::move(header));
  dcChanged = true;
  return {};
}

void Video::insertDCRtp() {
  AVFrame& f = CurrentFrame();
  // While dcChanged is set, no sets are added here.
  if (dcChanged || !f.IFrame) return;
  auto sets = GetParamaterSets();
  if (!sets) return;
  // The frame holds the very snapshot its packets are built from, so a later parameter change
  // cannot affect it.
  f.ParamSets = sets;
  size_t before = f.RTP.size();
  for (auto& s : sets->Sets) {
    RTPFrame& r = f.RTP.Push();
    r.Packet.Version = 2;
    r.Packet.PayloadType = PayloadType;
    r.Packet.SSRC = SSRC;
    r.Packet.Timestamp = uint32_t(f.PTS);
    r.Packet.Marker = false;
    r.Slices.emplace_back(s);
  }
  // Push adds at the end, so the new packets are rotated to the front in order: with before = 3, a
  // b c S P becomes S P a b c.
  std::rotate(f.RTP.begin(), f.RTP.begin() + before, f.RTP.end());
}

void Video::Flush() {
  AVFrame& cur = CurrentFrame();
  // After a loss, frames are discarded until a key frame arrives, as the ones between may refer to
  // missing data.
  if (lostFlag) {
    if (!cur.IFrame) {
      cur.Reset();
      return;
    }
    lostFlag = false;
  }
  if (!iframeReceived && !(cur.IFrame && SequenceHeadSeq.load() >= 1)) {
    cur.Reset();  // nothing is kept before the first decodable key frame
    return;
  }
  if (cur.IFrame) {
    if (Node* idr = IDRing.load(std::memory_order_relaxed)) {
      // Measured before AddIDR is called for this frame: key frames at sequence 100 and 125 give a
      // GOP of 25.
      int gop = int(cur.Sequence - idr->Value.Sequence);
      GOP.store(gop, std::memory_order_relaxed);
      if (!HistoryRing.load(std::memory_order_relaxed)) narrow(gop);
    }
    AddIDR();
    if (!cur.ParamSets) cur.ParamSets = GetParamaterSets();
    if (auto pub = Publisher.lock()) {
      if (auto* audio = pub->GetAudioTrack()) audio->Narrow();
    }
  }
  bool announce = !iframeReceived;
  Media::Flush();
  // Reached only by published frames; the early returns above leave dcChanged set for the next
  // one.
  dcChanged = false;
  if (announce) {
    iframeReceived = true;
    Attach();
  }
}

void Video::Attach() {
  auto info = GetSPSInfo();
  Logger.Info("attach video track", {Uint("width", info.Width), Uint("height", info.Height)});
  auto pub = Publisher.lock();
  auto stream = pub ? pub->GetStream() : nullptr;
  if (!stream) {
    Logger.Error("attach video track failed", {log::Err(util::Error("no stream"))});
    return;
  }
  // The callback's shared pointer keeps the track alive until the stream has answered.
  auto self = std::static_pointer_cast<Video>(shared_from_this());
  stream->AddTrack(self, [self, info](util::Error err) {
    if (err) {
      self->Logger.Error("attach video track failed", {log::Err(err)});
    } else {
      self->Logger.Info("video track attached", {Uint("width", info.Width), Uint("height", info.Height)});
    }
  });
}

void Video::Detach() {
  auto pub = Publisher.lock();
  if (auto stream = pub ? pub->GetStream() : nullptr) stream->RemoveTrack(shared_from_this());
}

void Video::CompleteAVCC(AVFrame& f) {
  // Five header bytes plus a four-byte length per unit, so three units need 17. The pushed views
  // own nothing: they stay valid only while the frame keeps this scratch space and its units.
  auto head = f.Scratch(5 + 4 * f.AUList.Len());
  uint8_t* p = head.data();
  p[0] = uint8_t(CodecID | (f.IFrame ? 0x10 : 0x20));
  p[1] = 1;
  // Back from 90 kHz to milliseconds: a difference of 3600 gives 40, stored as 00 00 28. Negative
  // values keep their low 24 bits, which writeAVCCFrame sign-extends again.
  int32_t ct = int32_t((f.PTS - f.DTS) / 90);
  p[2] = uint8_t(ct >> 16);
  p[3] = uint8_t(ct >> 8);
  p[4] = uint8_t(ct);
  f.AVCC.Push(util::Buffer::View({p, 5}));
  p += 5;
  for (auto& unit : f.AUList) {
    uint32_t n = uint32_t(unit.ByteLength);
    p[0] = uint8_t(n >> 24);
    p[1] = uint8_t(n >> 16);
    p[2] = uint8_t(n >> 8);
    p[3] = uint8_t(n);
    f.AVCC.Push(util::Buffer::View({p, 4}));
    p += 4;
    for (auto& b : unit) f.AVCC.Push(b.ViewOnly());
  }
}

std::string Video::MarshalJSON() const {
  std::string base = Media::MarshalJSON();
  auto info = GetSPSInfo();
  // Removes the closing brace of the base object so that more members can follow; the format
  // string closes it again. The base must already contain a member, because the added text starts
  // with a comma.
  base.pop_back();
  return base + fmt::format(R"(,"CodecID":{},"GOP":{},"SPSInfo":{{"ProfileIdc":{},"LevelIdc":{},"Width":{},"Height":{}}}}})",
                            CodecID, GOP.load(std::memory_order_relaxed), info.ProfileIdc, info.LevelIdc, info.Width, info.Height);
}

}  // namespace engine::track
