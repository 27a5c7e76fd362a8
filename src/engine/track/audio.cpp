/*
 * Holds the steps that audio codecs share: input goes into the current frame as units, is stamped
 * in 90 kHz and flushed, and the FLV and RTP forms are later built from those units. Flush adds a
 * missing ADTS header for AAC and attaches a track of another codec after its first frame, as no
 * sequence head triggers that here.
 */
#include "engine/track/audio.h"

#include "engine/codec/codec.h"

#include <fmt/format.h>

namespace engine::track {

using log::Uint;

void Audio::WriteRawBytes(uint32_t pts, util::Buffer raw) {
  AVFrame& f = CurrentFrame();
  f.BytesIn += int64_t(raw.Len());
  util::BLL& unit = f.AUList.PushNew();
  unit.Push(GetFromPool(raw));
  f.AUList.Grow(raw.Len());
  f.PTS = f.DTS = pts;
  Flush();
}

util::Error Audio::WriteAVCC(uint32_t ts, util::BLL&& body) {
  for (auto& b : body.MutableBuffers()) {
    if (b.Reuse()) b = GetFromPool(b);
  }
  AVFrame& f = CurrentFrame();
  f.WriteAVCC(ts, std::move(body));
  // Milliseconds to 90 kHz: 20 becomes 1800.
  f.PTS = f.DTS = int64_t(ts) * 90;
  Flush();
  return {};
}

void Audio::Flush() {
  AVFrame& f = CurrentFrame();
  // Must run before Media::Flush, while this frame is still the one being filled. A header already
  // set by WriteADTS is kept.
  if (CodecID == codec::CodecID_AAC && f.ADTS.Empty() && !f.AUList.Empty()) {
    auto head = f.Scratch(7);
    if (!codec::AudioSpecificConfigToADTS(AudioSpecificConfig, f.AUList.ByteLength, std::span<uint8_t, 7>(head.data(), 7))) {
      f.ADTS = util::Buffer::View(head);
    }
  }
  Media::Flush();
  if (CodecID != codec::CodecID_AAC && !iframeReceived) {
    iframeReceived = true;
    Attach();
  }
}

void Audio::Attach() {
  auto pub = Publisher.lock();
  auto stream = pub ? pub->GetStream() : nullptr;
  if (!stream) {
    Logger.Error("attach audio track failed", {log::Err(util::Error("no stream"))});
    return;
  }
  auto self = std::static_pointer_cast<Audio>(shared_from_this());
  uint32_t rate = SampleRate;
  // The callback holds self, so the track stays alive until the stream answers.
  stream->AddTrack(self, [self, rate](util::Error err) {
    if (err) {
      self->Logger.Error("attach audio track failed", {log::Err(err)});
    } else {
      self->Logger.Info("audio track attached", {Uint("sample rate", rate)});
    }
  });
}

void Audio::Detach() {
  auto pub = Publisher.lock();
  if (auto stream = pub ? pub->GetStream() : nullptr) stream->RemoveTrack(shared_from_this());
}

void Audio::CompleteAVCC(AVFrame& f) {
  if (!AVCCHead.empty()) f.AVCC.Push(util::Buffer::View(AVCCHead));
  for (auto& unit : f.AUList) {
    for (auto& b : unit) f.AVCC.Push(b.ViewOnly());
  }
}

// Sends each unit as one packet without splitting it; a codec with larger units overrides this and
// uses PacketizeUnits.
void Audio::CompleteRTP(AVFrame& f) {
  for (auto& unit : f.AUList) {
    RTPFrame& r = BeginRTPPacket(f);
    AddUnitSlices(r, unit, 0, unit.ByteLength);
    if (!EndRTPPacket(f)) return;
  }
  FinishRTP(f);
}

void Audio::PacketizeUnits(AVFrame& f, size_t max, std::span<const uint8_t> prefix) {
  if (f.AUList.Empty()) return;
  const util::BLL& unit = f.AUList[0];
  size_t len = unit.ByteLength;
  // A unit of 3000 bytes with a max of 1400 gives 1400, 1400 and 200; the prefix comes on top of
  // max.
  for (size_t off = 0; off < len; off += max) {
    size_t take = std::min(max, len - off);
    RTPFrame& r = BeginRTPPacket(f);
    std::copy(prefix.begin(), prefix.end(), r.Prefix.begin());
    r.PrefixLen = uint8_t(prefix.size());
    AddUnitSlices(r, unit, off, take);
    if (!EndRTPPacket(f)) return;
  }
  FinishRTP(f);
}

std::string Audio::MarshalJSON() const {
  std::string base = Media::MarshalJSON();
  // Drops the closing brace of the base object so that more fields can follow.
  base.pop_back();
  return base + fmt::format(R"(,"CodecID":{},"Channels":{},"SampleSize":{}}})", CodecID, Channels, SampleSize);
}

}  // namespace engine::track
