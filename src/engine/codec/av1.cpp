/*
 * Reads and writes AV1 data as single OBUs, sequence headers, codec configuration records and RTP
 * payloads. ParseOBU splits one OBU into views of the input, with ReadLEB128 for its size field.
 * Packetize runs it over each OBU, drops the size field and cuts the result into packets whose
 * element lengths come from PutLEB128. The sequence header and configuration record are handled
 * apart from that path. No state is kept between calls, and the views live only as long as the
 * caller's buffers.
 */
#include "engine/codec/av1.h"

#include "engine/codec/codec.h"
#include "engine/codec/golomb.h"
#include "engine/util/io.h"

namespace engine::codec {

// Writes 7 bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
// Zero still takes one byte because the body runs before the test. Eight bytes hold 56 bits, so v
// must be below 2^56.
size_t PutLEB128(uint64_t v, uint8_t* out) {
  size_t n = 0;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out[n++] = uint8_t(b | (v ? 0x80 : 0));
  } while (v && n < 8);
  return n;
}

// AC 02 gives 44 + (2 << 7) = 300 with len 2. Padded forms such as 80 00 for zero are accepted, so
// len can exceed what PutLEB128 would write.
util::Result<Leb128Value> ReadLEB128(std::span<const uint8_t> b) {
  Leb128Value out;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= b.size()) return util::ErrUnexpectedEOF;
    out.value |= uint64_t(b[i] & 0x7f) << (7 * i);
    out.len = i + 1;
    if (!(b[i] & 0x80)) return out;
  }
  return util::Error("leb128 longer than 8 bytes");
}

// AV1 5.3.1, 5.3.2
util::Result<OBU> ParseOBU(std::span<const uint8_t> b) {
  if (b.empty()) return util::ErrUnexpectedEOF;
  OBU o;
  if (b[0] & 0x80) return util::Error("av1 obu forbidden bit set");
  o.Type = (b[0] >> 3) & 0x0f;
  bool ext = b[0] & 0x04;
  o.HasSize = b[0] & 0x02;
  size_t hl = ext ? 2 : 1;
  if (b.size() < hl) return util::ErrUnexpectedEOF;
  o.Header = b.first(hl);
  size_t off = hl;
  size_t size = b.size() - off;
  if (o.HasSize) {
    auto l = ReadLEB128(b.subspan(off));
    if (!l) return l.error();
    off += l->len;
    // Compared with the bytes left instead of being added to off, so a huge 64-bit size can't wrap
    // round and pass.
    if (l->value > b.size() - off) return util::ErrUnexpectedEOF;
    size = size_t(l->value);
  }
  o.Payload = b.subspan(off, size);
  o.Total = off + size;
  return o;
}

// The value is narrowed to v's type, as many targets are uint8_t. The do/while makes it one
// statement, so it can be the body of an unbraced if.
#define CD_READ(v, expr)        \
  do {                          \
    auto r_ = (expr);           \
    if (!r_) return r_.error(); \
    v = decltype(v)(*r_);       \
  } while (0)

// AV1 5.5.1 up to max_frame_height_minus_1
util::Error ParseAV1SequenceHeader(std::span<const uint8_t> payload, AV1SequenceHeader& s) {
  // OBUs have no emulation prevention, so 00 00 03 here is plain data and must not lose its 03.
  GolombBitReader r(payload, false);
  uint32_t v;
  CD_READ(s.SeqProfile, r.ReadBits(3));
  CD_READ(s.StillPicture, r.ReadBit());
  CD_READ(s.ReducedStillPictureHeader, r.ReadBit());
  if (s.ReducedStillPictureHeader) {
    CD_READ(s.SeqLevelIdx0, r.ReadBits(5));
    s.SeqTier0 = 0;
  } else {
    uint32_t timing, decoder_model = 0, delay_len = 0, initial_display;
    CD_READ(timing, r.ReadBit());
    if (timing) {
      if (auto err = r.Skip(64)) return err;
      uint32_t equal;
      CD_READ(equal, r.ReadBit());
      if (equal) {  // uvlc num_ticks_per_picture_minus_1
        int zeros = 0;
        for (;;) {
          uint32_t bit;
          CD_READ(bit, r.ReadBit());
          if (bit) break;
          if (++zeros >= 32) return ErrSPSInvalid;
        }
        // The code has as many value bits as leading zeros: after 001, two more bits follow.
        if (auto err = r.Skip(zeros)) return err;
      }
      CD_READ(decoder_model, r.ReadBit());
      if (decoder_model) {
        CD_READ(delay_len, r.ReadBits(5));
        ++delay_len;
        if (auto err = r.Skip(32 + 5 + 5)) return err;
      }
    }
    CD_READ(initial_display, r.ReadBit());
    uint32_t points;
    CD_READ(points, r.ReadBits(5));
    // points is a count minus one, hence <=. Only the first operating point is kept, but the
    // others must be read through to reach the frame size.
    for (uint32_t i = 0; i <= points; ++i) {
      uint32_t level, tier = 0;
      CD_READ(v, r.ReadBits(12));  // operating_point_idc
      CD_READ(level, r.ReadBits(5));
      if (level > 7) CD_READ(tier, r.ReadBit());
      if (i == 0) {
        s.SeqLevelIdx0 = uint8_t(level);
        s.SeqTier0 = uint8_t(tier);
      }
      if (decoder_model) {
        uint32_t present;
        CD_READ(present, r.ReadBit());
        if (present) {
          // Two delay fields of delay_len bits (1 to 32) and one flag.
          if (auto err = r.Skip(int(2 * delay_len + 1))) return err;
        }
      }
      if (initial_display) {
        uint32_t present;
        CD_READ(present, r.ReadBit());
        if (present) {
          if (auto err = r.Skip(4)) return err;
        }
      }
    }
  }
  uint32_t wbits, hbits;
  CD_READ(wbits, r.ReadBits(4));
  CD_READ(hbits, r.ReadBits(4));
  // Both the field width and the size are stored minus one: wbits 10 means an 11-bit field, and
  // 1919 in it becomes 1920 below.
  CD_READ(s.MaxFrameWidth, r.ReadBits(int(wbits + 1)));
  CD_READ(s.MaxFrameHeight, r.ReadBits(int(hbits + 1)));
  ++s.MaxFrameWidth;
  ++s.MaxFrameHeight;
  (void)v;
  return {};
}

#undef CD_READ

// Fields are assigned as they are checked, so after an error the record may be partly overwritten.
// The OBUs are copied, so b need not outlive the call.
util::Error AV1CodecConfigurationRecord::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() < 4) return ErrNotEnoughLen;
  Marker = b[0] >> 7;
  Version = b[0] & 0x7f;
  if (Marker != 1) return ErrInvalidMarker;
  if (Version != 1) return ErrInvalidVersion;
  SeqProfile = b[1] >> 5;
  SeqLevelIdx0 = b[1] & 0x1f;
  SeqTier0 = b[2] >> 7;
  HighBitdepth = (b[2] >> 6) & 1;
  TwelveBit = (b[2] >> 5) & 1;
  MonoChrome = (b[2] >> 4) & 1;
  ChromaSubsamplingX = (b[2] >> 3) & 1;
  ChromaSubsamplingY = (b[2] >> 2) & 1;
  ChromaSamplePosition = b[2] & 3;
  if (b[3] >> 5) return ErrNonZeroReservedBits;
  InitialPresentationDelayPresent = (b[3] >> 4) & 1;
  InitialPresentationDelayMinusOne = b[3] & 0x0f;
  if (!InitialPresentationDelayPresent && InitialPresentationDelayMinusOne) return ErrNonZeroReservedBits;
  ConfigOBUs.assign(b.begin() + 4, b.end());
  return {};
}

std::vector<uint8_t> AV1CodecConfigurationRecord::Marshal() const {
  std::vector<uint8_t> out(4 + ConfigOBUs.size());
  out[0] = uint8_t(0x80 | (Version & 0x7f));
  out[1] = uint8_t((SeqProfile & 7) << 5 | (SeqLevelIdx0 & 0x1f));
  out[2] = uint8_t((SeqTier0 & 1) << 7 | (HighBitdepth & 1) << 6 | (TwelveBit & 1) << 5 | (MonoChrome & 1) << 4 |
                   (ChromaSubsamplingX & 1) << 3 | (ChromaSubsamplingY & 1) << 2 | (ChromaSamplePosition & 3));
  // The delay is written as zero when its flag is clear, because Unmarshal refuses a non-zero
  // value there.
  out[3] = uint8_t((InitialPresentationDelayPresent & 1) << 4 |
                   (InitialPresentationDelayPresent ? InitialPresentationDelayMinusOne & 0x0f : 0));
  std::copy(ConfigOBUs.begin(), ConfigOBUs.end(), out.begin() + 4);
  return out;
}

util::Error AV1Packetizer::Packetize(std::span<const std::span<const uint8_t>> obus, AV1PacketSink& sink) const {
  struct Element {
    uint8_t header[2];
    size_t header_len;
    std::span<const uint8_t> payload;
    size_t Len() const { return header_len + payload.size(); }
  };
  // Elements are produced lazily so no list is built: walk the OBUs twice (N flag first).
  bool new_sequence = false;
  // This pass also parses every OBU, so a malformed one is reported before the sink has received
  // anything.
  for (auto obu : obus) {
    auto o = ParseOBU(obu);
    if (!o) return o.error();
    if (o->Type == OBUType::SequenceHeader) new_sequence = true;
  }
  const size_t mtu = MTU < 8 ? 8 : MTU;
  bool open = false, first_packet = true;
  size_t room = 0;
  auto begin = [&](bool continues) {
    // The element count bits (W) stay 0, which means every element has its own length field.
    // Elements can then be added to an open packet without knowing how many will follow.
    uint8_t agg = uint8_t((continues ? 0x80 : 0) | (first_packet && new_sequence ? 0x08 : 0));
    sink.Begin(agg);
    first_packet = false;
    open = true;
    // The aggregation header takes one byte of the MTU.
    room = mtu - 1;
  };
  for (auto obu : obus) {
    auto o = ParseOBU(obu);
    if (!o) return o.error();
    if (o->Type == OBUType::TemporalDelimiter || o->Type == OBUType::TileList || o->Type == OBUType::Padding) {
      continue;
    }
    Element e;
    e.header_len = o->Header.size();
    e.header[0] = uint8_t(o->Header[0] & ~0x02);  // the size field is not sent
    if (e.header_len == 2) e.header[1] = o->Header[1];
    e.payload = o->Payload;
    size_t done = 0;
    bool continuation = false;
    // A nearly full packet is closed here instead of taking a tiny fragment of the next element.
    if (open && room < 3) {
      sink.End(false);
      open = false;
    }
    while (done < e.Len()) {
      if (!open || room < 3) {
        if (open) sink.End(false);
        begin(continuation);
      }
      size_t left = e.Len() - done;
      uint8_t lenbuf[8];
      size_t lenlen = PutLEB128(left, lenbuf);
      size_t take = left;
      if (lenlen + left > room) {
        // Fragment: fill the packet; the rest continues in the next one (Y here, Z there).
        take = room - lenlen;
        while (take > 0 && PutLEB128(take, lenbuf) + take > room) --take;
        lenlen = PutLEB128(take, lenbuf);
      }
      sink.Bytes({lenbuf, lenlen});
      size_t from = done, to = done + take;
      // Offsets count over header and payload together, so only a piece starting inside the header
      // sends header bytes. The header is a local copy and goes through Bytes; the payload goes as
      // a view.
      if (from < e.header_len) {
        size_t hl = std::min(to, e.header_len) - from;
        sink.Bytes({e.header + from, hl});
        from += hl;
      }
      if (to > from) sink.View(e.payload.subspan(from - e.header_len, to - from));
      done += take;
      room -= lenlen + take;
      // A finished element leaves the packet open, so the next OBU can share it.
      if (done < e.Len()) {
        sink.End(true);
        continuation = true;
        open = false;
      }
    }
  }
  if (open) sink.End(false);
  return {};
}

}  // namespace engine::codec
