/*
 * Turns ADTS, FLV bodies and RTP payloads into access units on the current frame, then flushes the
 * frame. WriteSequenceHead sets the channels, sample rate and codec configuration and attaches the
 * track the first time; WriteADTS makes such a head itself when none exists yet, and WriteAVCC
 * recognises one by its second byte. WriteRTPFrame keeps a split unit in the fragment fields from
 * packet to packet until the marker ends it. CompleteRTP goes the other way, from the frame to
 * packets.
 */
#include "engine/track/aac.h"

#include "engine/codec/codec.h"
#include "engine/codec/golomb.h"

#include <cstring>

namespace engine::track {

using log::Uint;

AAC::AAC(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  CodecID = codec::CodecID_AAC;
  Channels = 2;
  SampleSize = 16;
  // A 13-bit size and a 3-bit index make a 16-bit AU header. WriteRTPFrame reads with these fields
  // while CompleteRTP writes the same layout by hand, so the two must agree.
  SizeLength = 13;
  IndexLength = 3;
  IndexDeltaLength = 3;
  AVCCHead = {0xaf, 0x01};
  SetStuff(std::string("aac"), uint8_t(97), extra, publisher);
  if (!Current()) Init(kInitialRingSize);
}

std::shared_ptr<AAC> NewAAC(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  return std::make_shared<AAC>(std::move(publisher), extra);
}

void AAC::WriteADTS(uint32_t pts, util::Buffer adts) {
  auto first = codec::ParseADTS(adts.Bytes());
  if (!first) {
    Logger.Debug("adts", {log::Err(first.error())});
    return;
  }
  if (SequenceHeadSeq.load() == 0) {
    codec::AudioSpecificConfig asc;
    // ADTS stores the object type less one: profile 1 becomes type 2, AAC LC.
    asc.AudioObjectType = uint8_t(first->ADTSFixedHeader.Profile + 1);
    asc.SamplingFrequencyIndex = first->ADTSFixedHeader.SamplingFrequencyIndex;
    asc.ChannelConfiguration = first->ADTSFixedHeader.ChannelConfiguration;
    auto b = asc.Marshal();
    uint8_t head[4] = {0xaf, 0x00, b[0], b[1]};
    WriteSequenceHead(util::Buffer::View(head));
  }
  AVFrame& f = CurrentFrame();
  f.PTS = f.DTS = pts;
  f.BytesIn += int64_t(adts.Len());
  size_t off = 0, frames = 0;
  while (off < adts.Len()) {
    auto h = codec::ParseADTS(adts.Bytes().subspan(off));
    if (!h) break;
    size_t len = h->ADTSVariableHeader.FrameLength;
    // A frame cut off at the end of the input is dropped, while the whole ones before it are kept.
    if (len > adts.Len() - off) break;
    size_t hl = h->HeaderLength();
    util::BLL& unit = f.AUList.PushNew();
    unit.Push(GetFromPool(adts.SubBuf(off + hl, len - hl)));
    f.AUList.Grow(len - hl);
    off += len;
    ++frames;
  }
  if (frames == 1) f.ADTS = GetFromPool(adts.SubBuf(0, 7));
  if (!f.AUList.Empty()) Flush();
}

util::Error AAC::WriteSequenceHead(util::Buffer header) {
  if (header.Len() < 4) return codec::ErrNotEnoughLen;
  Media::WriteSequenceHead(header);
  Channels = (header[3] >> 3) & 0x0f;
  // The rate index straddles two bytes: 0x12 0x10 gives 2 * 2 + 0 = 4, which is 44100 Hz, with 2
  // channels. An index past the table leaves SampleRate as it was.
  size_t index = size_t(header[2] & 7) * 2 + (header[3] >> 7);
  if (index < codec::SamplingFrequencies.size()) SampleRate = codec::SamplingFrequencies[index];
  AudioSpecificConfig.Parse(header.Bytes().subspan(2));
  if (!iframeReceived) {
    iframeReceived = true;
    Attach();
  }
  return {};
}

util::Error AAC::WriteAVCC(uint32_t ts, util::BLL&& body) {
  if (body.ByteLength < 4) {
    Logger.Error("AVCC data too short", {Uint("len", body.ByteLength)});
    return util::ErrShortWrite;
  }
  if (*body.GetByte(1) == 0) {
    // Gathered into one contiguous buffer because WriteSequenceHead indexes the bytes directly.
    util::Buffer header = util::Buffer::Make(body.ByteLength);
    body.CopyTo(header.data());
    body.Clear();
    return WriteSequenceHead(std::move(header));
  }
  for (auto& b : body.MutableBuffers()) {
    if (b.Reuse()) b = GetFromPool(b);
  }
  AVFrame& f = CurrentFrame();
  auto r = body.NewReader();
  // Skips the two-byte FLV audio head. The unit must be cut here, before the body is moved into
  // the frame below.
  r.Skip(2);
  util::BLL& unit = f.AUList.PushNew();
  size_t n = r.WriteNTo(body.ByteLength - 2, unit);
  f.AUList.Grow(n);
  return Audio::WriteAVCC(ts, std::move(body));
}

// RFC 3640 3.2 (AU header section, AAC-hbr sizes)
void AAC::WriteRTPFrame(RTPItem* item) {
  const auto& pk = item->Value.Packet;
  const uint32_t ts = pk.Timestamp;
  const bool marker = pk.Marker;
  RTPFrame& pkt = TakeRTP(item);
  util::Buffer payload = PayloadOf(pkt);
  const size_t n = payload.Len();
  if (n < 2) return;
  AVFrame& f = CurrentFrame();
  // Without a known clock rate the time stamp is taken as it is.
  int64_t t = (SampleRate != 0 && SampleRate != 90000) ? int64_t(uint64_t(ts) * 90000 / SampleRate) : int64_t(ts);
  // Stamps are kept in 90 kHz: at 48000 Hz, 96000 becomes 180000.
  f.PTS = f.DTS = t;
  size_t bits = size_t(payload[0]) << 8 | payload[1];
  // The length field counts bits, so it is rounded up to bytes: one 16-bit header takes 2.
  size_t header_bytes = (bits + 7) / 8;
  if (bits == 0 || 2 + header_bytes > n) return;
  codec::GolombBitReader r(payload.Bytes().subspan(2, header_bytes), false);
  size_t sizes[64];
  size_t count = 0;
  size_t used = 0;
  const size_t first_len = size_t(SizeLength + IndexLength), next_len = size_t(SizeLength + IndexDeltaLength);
  while (count < 64 && used + (count == 0 ? first_len : next_len) <= bits) {
    auto size = r.ReadBits(SizeLength);
    auto index = r.ReadBits(count == 0 ? IndexLength : IndexDeltaLength);
    if (!size || !index) return;
    if (*index != 0) {
      Logger.Error(count == 0 ? "AU-index different than zero is not supported"
                              : "AU-index-delta different than zero is not supported");
      return;
    }
    used += count == 0 ? first_len : next_len;
    sizes[count++] = *size;
  }
  size_t off = 2 + header_bytes;
  if (fragmenting_) {
    if (count != 1) {
      Logger.Error("a fragmented packet can only contain one AU");
      fragmenting_ = false;
      return;
    }
    fragment_.Write(payload.Bytes().subspan(off));
    if (fragment_.Len() > fragment_size_) {
      Logger.Error("fragmented AU size is not correct", {Uint("dataLen", fragment_.Len()), Uint("len", fragment_size_)});
      fragmenting_ = false;
      fragment_ = util::Buffer();
      return;
    }
    // Without the marker more fragments follow, so the frame stays unflushed.
    if (!marker) return;
    fragmenting_ = false;
    if (fragment_.Len() != fragment_size_) {
      Logger.Error("fragmented AU size is not correct", {Uint("dataLen", fragment_.Len()), Uint("len", fragment_size_)});
      return;
    }
    util::BLL& unit = f.AUList.PushNew();
    unit.Push(std::move(fragment_));
    f.AUList.Grow(fragment_size_);
    fragment_ = util::Buffer();
    Flush();
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t left = n - off;
    // A size above the bytes left means that the packet starts a split unit. Its full size is kept
    // to check the joined data against.
    if (sizes[i] > left) {
      if (count != 1) {
        Logger.Error("a fragmented packet can only contain one AU");
        return;
      }
      fragment_ = BytesPool.Get(0);
      fragment_.Write(payload.Bytes().subspan(off));
      fragment_size_ = sizes[i];
      fragmenting_ = true;
      return;
    }
    util::BLL& unit = f.AUList.PushNew();
    unit.Push(payload.SubBuf(off, sizes[i]));
    f.AUList.Grow(sizes[i]);
    off += sizes[i];
  }
  if (!f.AUList.Empty()) Flush();
}

void AAC::CompleteRTP(AVFrame& f) {
  if (f.AUList.Empty()) return;
  size_t len = f.AUList[0].ByteLength;
  // 0x0010 announces 16 header bits, and the size sits above a 3-bit index of 0: 300 bytes give
  // 0x09 0x60. Every packet of a split unit carries the size of the whole unit, not of its own
  // piece.
  uint8_t section[4] = {0x00, 0x10, uint8_t(len >> 5), uint8_t((len & 0x1f) << 3)};
  PacketizeUnits(f, 1400, section);
}

}  // namespace engine::track
