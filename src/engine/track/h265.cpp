/*
 * Turns H.265 NAL units into track frames and builds the enhanced FLV and RTP forms of a finished
 * frame. WriteRTPFrame unpacks aggregation and fragmentation packets into WriteSliceBytes, which
 * adds picture data to the current frame and files VPS, SPS and PPS as parameter sets 0, 1 and 2.
 * A PPS completes the trio and triggers the sequence header. Only the RTP marker ends a frame
 * here.
 */
#include "engine/track/h265.h"

#include "engine/codec/codec.h"
#include "engine/codec/h265.h"

namespace engine::track {

using codec::H265NALUType;
using log::Uint;

H265::H265(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  CodecID = codec::CodecID_H265;
  nalulenSize = 4;
  SetStuff(std::string("h265"), uint8_t(96), uint32_t(90000), extra, publisher);
  if (!Current()) Init(kInitialRingSize);
}

std::shared_ptr<H265> NewH265(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  return std::make_shared<H265>(std::move(publisher), extra);
}

void H265::WriteSliceBytes(util::Buffer slice) {
  if (slice.Empty()) {
    Logger.Debug("H265 WriteSliceBytes got empty slice");
    return;
  }
  AVFrame& f = CurrentFrame();
  uint8_t type = H265NALUType::Parse(slice[0]).v;
  // Types 0 to 9 are ordinary slices; 16 to 21 are random access pictures, where decoding can
  // start.
  if (type <= 9) {
    f.IFrame = false;
    AppendUnit(slice);
  } else if (type >= 16 && type <= 21) {
    f.IFrame = true;
    AppendUnit(slice);
  } else if (type == H265NALUType::VPS) {
    VPS.assign(slice.Bytes().begin(), slice.Bytes().end());
    SetParamaterSet(0, VPS);
  } else if (type == H265NALUType::SPS) {
    SPS.assign(slice.Bytes().begin(), slice.Bytes().end());
    SetParamaterSet(1, SPS);
    codec::SPSInfo info;
    // The raw SPS is already stored, so a parse failure only leaves the earlier picture size in
    // place.
    if (auto err = codec::ParseHevcSPS(slice.Bytes(), info)) {
      Logger.Debug("SPS", {log::Err(err)});
    } else {
      auto old = GetSPSInfo();
      if (old.Width != info.Width || old.Height != info.Height) {
        Logger.Debug("SPS", {Uint("width", info.Width), Uint("height", info.Height)});
      }
      SetSPSInfo(info);
    }
  } else if (type == H265NALUType::PPS) {
    PPS.assign(slice.Bytes().begin(), slice.Bytes().end());
    SetParamaterSet(2, PPS);
    // The sequence header needs all three sets. VPS and SPS are only stored when they arrive, so a
    // PPS that comes before them publishes nothing.
    if (!VPS.empty() && !SPS.empty()) {
      if (!sets_changed_ && SequenceHeadSeq.load() > 0) {
        RepeatSequenceHead();
        return;
      }
      auto head = codec::BuildH265SeqHeaderFromVpsSpsPps(VPS, SPS, PPS);
      if (!head) {
        Logger.Error("H265 BuildH265SeqHeaderFromVpsSpsPps", {log::Err(head.error())});
        return;
      }
      // Byte 26 is byte 21 of the configuration record behind the 5-byte tag header; its low two
      // bits hold the NAL length size minus one.
      nalulenSize = ((*head)[26] & 3) + 1;
      // The base method is called directly, since this class's own override would parse the sets
      // back out of the header just built from them.
      Video::WriteSequenceHead(util::Buffer::View(*head));
      sets_changed_ = false;
    }
  } else if (type == H265NALUType::AUD) {
  } else if (type == H265NALUType::SEI_PREFIX || type == H265NALUType::SEI_SUFFIX) {
    AppendUnit(slice);
  } else {
    Logger.Warn("nalu type not supported", {Uint("type", type)});
  }
}

util::Error H265::WriteSequenceHead(util::Buffer header) {
  auto sets = codec::ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(header.Bytes());
  if (!sets) {
    Logger.Error("H265 ParseVpsSpsPps Error", {log::Err(sets.error())});
    if (auto pub = Publisher.lock()) pub->Stop(sets.error());
    return sets.error();
  }
  // The sets are copied into the members, and byte 26 is read, before the header is moved to the
  // base class at the end.
  VPS.assign(sets->vps.begin(), sets->vps.end());
  SPS.assign(sets->sps.begin(), sets->sps.end());
  PPS.assign(sets->pps.begin(), sets->pps.end());
  SetParamaterSet(0, VPS);
  SetParamaterSet(1, SPS);
  SetParamaterSet(2, PPS);
  codec::SPSInfo info;
  // ParseHevcSPS returns an error that tests true, so the size is updated only on success.
  if (!codec::ParseHevcSPS(SPS, info)) SetSPSInfo(info);
  nalulenSize = (header[26] & 3) + 1;
  sets_changed_ = false;
  return Video::WriteSequenceHead(std::move(header));
}

util::Buffer H265::GetNALU_SEI() {
  util::Buffer b = BytesPool.Get(1);
  b.data()[0] = 0x06;
  return b;
}

// RFC 7798 4.4
void H265::WriteRTPFrame(RTPItem* item) {
  try {
    // Timestamp and marker are copied out because TakeRTP recycles the item.
    const uint32_t ts = item->Value.Packet.Timestamp;
    const bool marker = item->Value.Packet.Marker;
    if (lastSeq2 != 0 && uint16_t(lastSeq - lastSeq2) != 1) {
      lostFlag = true;
      Logger.Warn("lost rtp packet", {Uint("lastSeq", lastSeq), Uint("lastSeq2", lastSeq2)});
    }
    RTPFrame& pkt = TakeRTP(item);
    util::Buffer payload = PayloadOf(pkt);
    const size_t n = payload.Len();
    // The type is the six bits above the lowest bit: a first byte of 0x62 gives 49, a
    // fragmentation unit.
    uint8_t type = n ? (payload[0] >> 1) & 0x3f : 0;
    if (n < 2) {
    } else if (type == H265NALUType::AP) {
      // Units follow the 2-byte payload header, each behind a 16-bit size. A size beyond the
      // remaining bytes ends the loop, keeping the units before it.
      size_t off = 2;
      while (off + 2 <= n) {
        size_t len = size_t(payload[off]) << 8 | payload[off + 1];
        off += 2;
        if (len > n - off) break;
        WriteSliceBytes(payload.SubBuf(off, len));
        off += len;
      }
    } else if (type == H265NALUType::FU) {
      // Two payload header bytes and the FU header come first, so at least four bytes are needed
      // for any data.
      if (n > 3) {
        uint8_t fu = payload[2];
        if (fu & 0x80) {
          util::Buffer header = BytesPool.Get(2);
          // Puts the original type back into the header: 0x62 with FU header 0x93 (start, type 19)
          // gives 0x26. The unit begins with these two bytes, and fragment data is appended to it.
          header.data()[0] = uint8_t((payload[0] & 0x81) | (fu & 0x3f) << 1);
          header.data()[1] = payload[1];
          WriteSliceBytes(header);
        }
        // The end bit is not consulted; fragments join the last unit until a new one starts.
        if (!AppendToLastUnit(payload.SubBuf(3, n - 3))) Logger.Debug("fu have no start");
      }
    } else {
      WriteSliceBytes(payload);
    }
    if (marker) {
      // Flush works from PTS and DTS, so they are set first. The frame takes the timestamp of its
      // marker packet.
      generateTimestamp(ts);
      // A frame holding only parameter sets has no units and is not flushed.
      if (!CurrentFrame().AUList.Empty()) {
        insertDCRtp();
        Flush();
      }
    }
  } catch (const std::exception& e) {
    Logger.Error("WriteRTPFrame panic", {log::Str("err", e.what())});
    if (auto pub = Publisher.lock()) pub->Stop(util::Error(e.what()));
  }
}

void H265::CompleteAVCC(AVFrame& f) {
  // One block holds the 8-byte tag header and a 4-byte length per unit. It is sized up front
  // because AVCC keeps views into it while p advances.
  auto head = f.Scratch(8 + 4 * f.AUList.Len());
  uint8_t* p = head.data();
  // The high bit marks an enhanced header, the next three the frame type (1 key, 2 inter), and the
  // low four packet type 1, coded frames with a composition time.
  p[0] = f.IFrame ? 0x91 : 0xa1;
  std::copy(codec::FourCC_H265_32.begin(), codec::FourCC_H265_32.end(), p + 1);
  // The composition time is in milliseconds: a PTS 3600 ticks after DTS gives 40, written as 00 00
  // 28.
  int32_t ct = int32_t((f.PTS - f.DTS) / 90);
  p[5] = uint8_t(ct >> 16);
  p[6] = uint8_t(ct >> 8);
  p[7] = uint8_t(ct);
  f.AVCC.Push(util::Buffer::View({p, 8}));
  p += 8;
  for (auto& unit : f.AUList) {
    // Big-endian length: 70000 is written as 00 01 11 70.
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

void H265::CompleteRTP(AVFrame& f) {
  constexpr size_t kMax = 1400;
  if (f.IFrame) {
    auto sets = f.ParamSets ? f.ParamSets : GetParamaterSets();
    if (sets) {
      // Packets refer to the bytes of these sets, so the frame must share ownership of them.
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
    if (len < kMax || len < 3) {
      RTPFrame& r = BeginRTPPacket(f);
      AddUnitSlices(r, unit, 0, len);
      if (!EndRTPPacket(f)) return;
      continue;
    }
    uint8_t b0 = *unit.GetByte(0), b1 = *unit.GetByte(1);
    uint8_t type = (b0 >> 1) & 0x3f;
    // Both header bytes are replaced by the prefix, so data starts at offset 2. A 3002-byte unit
    // with first byte 0x26 gives pieces of 1400, 1400 and 200 bytes; their prefixes start with
    // 0x62 and end with 0x93, 0x13 and 0x53.
    for (size_t off = 2; off < len; off += kMax) {
      size_t take = std::min(kMax, len - off);
      RTPFrame& r = BeginRTPPacket(f);
      r.Prefix[0] = uint8_t((b0 & 0x81) | (H265NALUType::FU << 1));
      r.Prefix[1] = b1;
      r.Prefix[2] = uint8_t(type | (off == 2 ? 0x80 : 0) | (off + take == len ? 0x40 : 0));
      r.PrefixLen = 3;
      AddUnitSlices(r, unit, off, take);
      if (!EndRTPPacket(f)) return;
    }
  }
  FinishRTP(f);
}

}  // namespace engine::track
