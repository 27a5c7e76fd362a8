/*
 * Turns H.264 NAL units into track frames and splits finished frames into RTP packets.
 * WriteRTPFrame unpacks aggregated and fragmented payloads and hands units to WriteSliceBytes,
 * which sorts them: picture data joins the current frame, while SPS and PPS go to the parameter
 * sets and the sequence header. A changed timestamp or a marker flushes the frame. On output,
 * CompleteRTP puts the parameter sets in front of a key frame.
 */
#include "engine/track/h264.h"

#include "engine/codec/codec.h"

#include <fmt/format.h>

namespace engine::track {

using codec::H264NALUType;

namespace {
// Limit for an SPS or PPS collected from fragments. Without it, a fragment run whose end never
// arrives would let fu_ grow with each further packet.
constexpr size_t kMaxParameterSet = 64 << 10;
}
using log::Int;
using log::Uint;

H264::H264(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  CodecID = codec::CodecID_H264;
  nalulenSize = 4;
  SetStuff(std::string("h264"), uint8_t(96), uint32_t(90000), extra, publisher);
  // A null publisher makes SetStuff return before it creates the ring, so the track creates it
  // here.
  if (!Current()) Init(kInitialRingSize);
}

std::shared_ptr<H264> NewH264(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  return std::make_shared<H264>(std::move(publisher), extra);
}

void H264::WriteSliceBytes(util::Buffer slice) {
  if (slice.Len() > 4 && slice[0] == 0 && slice[1] == 0 && slice[2] == 0 && slice[3] == 1) slice = slice.SubBuf(4, slice.Len());
  if (slice.Empty()) {
    Logger.Debug("H264 WriteSliceBytes got empty slice");
    return;
  }
  uint8_t type = H264NALUType::Parse(slice[0]).v;
  if (Logger.Enabled(log::Level::Trace)) Logger.Trace("naluType", {Uint("type", type)});
  AVFrame& f = CurrentFrame();
  switch (type) {
    case H264NALUType::SPS: {
      codec::SPSInfo info;
      if (auto err = codec::ParseSPS(slice.Bytes(), info)) {
        Logger.Debug("SPS", {log::Err(err)});
      } else {
        auto old = GetSPSInfo();
        if (old.Width != info.Width || old.Height != info.Height) {
          Logger.Debug("SPS", {Uint("width", info.Width), Uint("height", info.Height)});
        }
        SetSPSInfo(info);
      }
      // The bytes are stored even if parsing failed; in that case the picture size from the
      // previous SPS stays in force.
      SPS.assign(slice.Bytes().begin(), slice.Bytes().end());
      SetParamaterSet(0, SPS);
      return;
    }
    case H264NALUType::PPS: {
      PPS.assign(slice.Bytes().begin(), slice.Bytes().end());
      SetParamaterSet(1, PPS);
      // With unchanged sets and a header already published, the rebuild below is skipped. This is
      // the usual path for a source that repeats SPS and PPS before each key frame.
      if (!sets_changed_ && SequenceHeadSeq.load() > 0) {
        RepeatSequenceHead();
        return;
      }
      std::vector<uint8_t> head;
      head.reserve(16 + SPS.size() + PPS.size());
      if (SPS.size() < 4) {
        head.assign(codec::RTMP_AVC_HEAD.begin(), codec::RTMP_AVC_HEAD.end());
      } else {
        // Six template bytes are the 5-byte FLV tag header and the record version. Profile,
        // compatibility and level follow from SPS bytes 1 to 3, then 0xff, whose low two bits
        // announce 4-byte NAL lengths.
        head.assign(codec::RTMP_AVC_HEAD.begin(), codec::RTMP_AVC_HEAD.begin() + 6);
        head.insert(head.end(), SPS.begin() + 1, SPS.begin() + 4);
        head.push_back(0xff);
      }
      // One SPS follows, then one PPS, each behind a 16-bit big-endian length: an SPS of 700 bytes
      // is announced as 0x02 0xbc.
      head.push_back(0xe1);
      head.push_back(uint8_t(SPS.size() >> 8));
      head.push_back(uint8_t(SPS.size()));
      head.insert(head.end(), SPS.begin(), SPS.end());
      head.push_back(0x01);
      head.push_back(uint8_t(PPS.size() >> 8));
      head.push_back(uint8_t(PPS.size()));
      head.insert(head.end(), PPS.begin(), PPS.end());
      if (!WriteSequenceHead(util::Buffer::View(head))) sets_changed_ = false;
      return;
    }
    case H264NALUType::AUD:
    case H264NALUType::Filler:
      return;
    case H264NALUType::IDR:
      f.IFrame = true;
      AppendUnit(slice);
      return;
    case H264NALUType::SEI:
      AppendUnit(slice);
      return;
    default:
      // A plain slice clears the key frame flag. Types not listed above are kept only if the frame
      // is already marked as a key frame; otherwise they are dropped with a debug message.
      if (type >= H264NALUType::NonIDR && type <= H264NALUType::PartitionC) {
        f.IFrame = false;
        AppendUnit(slice);
      } else if (f.IFrame) {
        AppendUnit(slice);
      } else {
        Logger.Debug("nalu type not support", {Uint("type", type)});
      }
  }
}

util::Error H264::WriteSequenceHead(util::Buffer header) {
  codec::AVCDecoderConfigurationRecord rec;
  // The configuration record starts after the 5-byte FLV tag header, so a header of five bytes or
  // fewer fails before any parsing. Failure also stops the publisher.
  auto used = header.Len() > 5 ? rec.Unmarshal(header.Bytes().subspan(5)) : util::Result<size_t>(codec::ErrNotEnoughLen);
  if (!used) {
    Logger.Error("H264 ParseSpsPps Error", {log::Err(used.error())});
    if (auto pub = Publisher.lock()) pub->Stop(used.error());
    return used.error();
  }
  codec::SPSInfo info;
  if (!codec::ParseSPS(rec.SPS[0], info)) SetSPSInfo(info);
  // The field stores the length size minus one in two bits: 3 means 4-byte NAL lengths.
  nalulenSize = (rec.LengthSizeMinusOne & 3) + 1;
  SPS = rec.SPS[0];
  PPS = rec.PPS[0];
  SetParamaterSet(0, SPS);
  SetParamaterSet(1, PPS);
  sets_changed_ = false;
  return Video::WriteSequenceHead(std::move(header));
}

util::Buffer H264::GetNALU_SEI() {
  util::Buffer b = BytesPool.Get(1);
  b.data()[0] = H264NALUType::SEI;
  return b;
}

void H264::FlushRTPFrame() {
  // A marker may already have flushed the frame; the timestamp change in the next packet then
  // finds nothing to do.
  if (CurrentFrame().AUList.Empty()) return;
  insertDCRtp();
  Flush();
}

// RFC 6184 5.6-5.8
void H264::WriteRTPFrame(RTPItem* item) {
  try {
    // The 16-bit difference survives the wrap: 0 after 65535 gives 1. A previous number of 0 is
    // taken as "none yet" and not checked.
    if (lastSeq2 != 0 && uint16_t(lastSeq - lastSeq2) != 1) {
      lostFlag = true;
      Logger.Warn("lost rtp packet", {Uint("lastSeq", lastSeq), Uint("lastSeq2", lastSeq2)});
    }
    const uint32_t ts = item->Value.Packet.Timestamp;
    const bool marker = item->Value.Packet.Marker;
    // A new timestamp closes the old frame even when its marker packet was lost. This must happen
    // before TakeRTP, or the packet would be stored in the frame being closed.
    if (int64_t(ts) != CurrentFrame().PTS) {
      FlushRTPFrame();
      generateTimestamp(ts);
    }
    RTPFrame& pkt = TakeRTP(item);
    util::Buffer payload = PayloadOf(pkt);
    const size_t n = payload.Len();
    uint8_t type = n ? payload[0] & 0x1f : 0;
    if (type >= 1 && type < 24) {
      WriteSliceBytes(payload);
    } else if (type == H264NALUType::STAPA || type == H264NALUType::STAPB) {
      // STAP-B carries a 2-byte decoding order number after the type byte, so its first unit size
      // sits at offset 3 instead of 1.
      size_t off = type == H264NALUType::STAPA ? 1 : 3;
      while (off + 2 <= n) {
        size_t len = size_t(payload[off]) << 8 | payload[off + 1];
        off += 2;
        // With n = 10 and a first size of 9, only 7 bytes remain after the size field, so parsing
        // stops. Units already written stay in the frame.
        if (len > n - off) {
          Logger.Error("invalid nalu size", {Uint("naluType", type)});
          break;
        }
        WriteSliceBytes(payload.SubBuf(off, len));
        off += len;
      }
    } else if (type == H264NALUType::FUA || type == H264NALUType::FUB) {
      size_t head = type == H264NALUType::FUA ? 2 : 4;
      if (n > head) {
        uint8_t fu = payload[1];
        bool start = fu & 0x80, end = fu & 0x40;
        // The NAL header is rebuilt from the indicator's importance bits and the type in the FU
        // header: 0x7c and 0x85 give 0x65, an IDR slice.
        uint8_t nal = uint8_t((payload[0] & 0x60) | (fu & 0x1f));
        uint8_t nal_type = fu & 0x1f;
        util::Buffer data = payload.SubBuf(head, n - head);
        if (start) {
          // Parameter sets must be complete before they can be parsed, so they gather in fu_.
          // Other types open a unit with just the header byte, and their fragments are appended to
          // it as they arrive.
          if (nal_type == H264NALUType::SPS || nal_type == H264NALUType::PPS) {
            fu_ = util::Buffer();
            fu_.WriteByte(nal);
            fu_open_ = true;
          } else {
            // The start of another unit abandons a parameter set that never got its end fragment.
            fu_open_ = false;
            util::Buffer header = BytesPool.Get(1);
            header.data()[0] = nal;
            WriteSliceBytes(header);
          }
        }
        if (fu_open_ && fu_.Len() + data.Len() > kMaxParameterSet) {
          fu_open_ = false;  // a parameter set does not get this big
          fu_ = util::Buffer();
        } else if (fu_open_) {
          fu_.Write(data.Bytes());
        } else if (!AppendToLastUnit(data)) {
          Logger.Debug("fu have no start");
        }
        if (end && fu_open_) {
          fu_open_ = false;
          WriteSliceBytes(std::move(fu_));
          fu_ = util::Buffer();
        }
      }
    }
    if (marker) FlushRTPFrame();
  } catch (const std::exception& e) {
    Logger.Error("WriteRTPFrame panic", {log::Str("err", e.what())});
    if (auto pub = Publisher.lock()) pub->Stop(util::Error(e.what()));
  }
}

void H264::CompleteRTP(AVFrame& f) {
  constexpr size_t kMax = 1400;
  if (f.IFrame) {
    auto sets = f.ParamSets ? f.ParamSets : GetParamaterSets();
    if (sets) {
      // The packets hold views into these sets, so the frame keeps the shared pointer to keep the
      // bytes alive.
      f.ParamSets = sets;
      for (auto& s : sets->Sets) {
        if (s.empty()) continue;
        BeginRTPPacket(f).Slices.emplace_back(s);
        if (!EndRTPPacket(f)) return;
      }
    }
  }
  for (auto& unit : f.AUList) {
    size_t len = unit.ByteLength;
    if (len == 0) continue;
    if (len < kMax) {
      RTPFrame& r = BeginRTPPacket(f);
      AddUnitSlices(r, unit, 0, len);
      if (!EndRTPPacket(f)) return;
      continue;
    }
    uint8_t nal = *unit.GetByte(0);
    // The header byte is not sent as data, so offsets begin at 1. A unit of 3001 bytes with header
    // 0x65 gives pieces of 1400, 1400 and 200 bytes, prefixed 0x7c 0x85, 0x7c 0x05 and 0x7c 0x45;
    // 0x80 marks the first piece and 0x40 the last.
    for (size_t off = 1; off < len; off += kMax) {
      size_t take = std::min(kMax, len - off);
      RTPFrame& r = BeginRTPPacket(f);
      r.Prefix[0] = uint8_t((nal & 0x60) | H264NALUType::FUA);
      r.Prefix[1] = uint8_t((nal & 0x1f) | (off == 1 ? 0x80 : 0) | (off + take == len ? 0x40 : 0));
      r.PrefixLen = 2;
      AddUnitSlices(r, unit, off, take);
      // On failure EndRTPPacket has already cleared the frame's packets, so adding more would
      // leave a partial frame.
      if (!EndRTPPacket(f)) return;
    }
  }
  FinishRTP(f);
}

}  // namespace engine::track
