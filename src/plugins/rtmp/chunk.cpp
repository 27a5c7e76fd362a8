/*
 * Performs the RTMP handshake and converts between messages and the chunks that carry them.
 * ServerHandshake answers a client's first block, signing the reply when that block holds a valid
 * digest and echoing the block otherwise; ClientHello builds the unsigned opening of the other
 * side. ChunkParser keeps incomplete input and the state of each chunk stream between calls to
 * Feed, and hands over each message when its last byte is in. ChunkWriter lays headers between
 * slices of the caller's body without copying it. Both directions depend on a chunk size that has
 * to match the peer's.
 */
#include "plugins/rtmp/chunk.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace plugins::rtmp {

namespace {

// Appended to kServerKey only for the key behind the S2 signature; the digests in C1 and S1 are
// keyed with the text alone.
const uint8_t kKeyTail[32] = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                              0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                              0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};
constexpr std::string_view kPlayerKey = "Genuine Adobe Flash Player 001";
constexpr std::string_view kServerKey = "Genuine Adobe Flash Media Server 001";
constexpr size_t kDigest = 32;

std::vector<uint8_t> Key(std::string_view text, bool full) {
  std::vector<uint8_t> k(text.begin(), text.end());
  if (full) k.insert(k.end(), std::begin(kKeyTail), std::end(kKeyTail));
  return k;
}

std::array<uint8_t, kDigest> HMAC256(std::span<const uint8_t> key, std::span<const uint8_t> a,
                                     std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  std::array<uint8_t, kDigest> out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

// Where the digest sits in a 1536-byte block for the layout whose offset field is at base.
size_t DigestPos(std::span<const uint8_t> blk, size_t base) {
  // The sum of four bytes is reduced to 0 to 727, so base 8 gives positions 12 to 739 and base 772
  // gives 776 to 1503. The 32-byte digest therefore ends within the block. Four bytes of 200 at
  // base 8 give 800 % 728 + 12 = 84.
  return (size_t(blk[base]) + blk[base + 1] + blk[base + 2] + blk[base + 3]) % 728 + base + 4;
}

// The digest covers the whole block except its own 32 bytes, so it can be computed before or after
// they are filled in.
std::array<uint8_t, kDigest> DigestOf(std::span<const uint8_t> blk, size_t pos, std::span<const uint8_t> key) {
  return HMAC256(key, blk.first(pos), blk.subspan(pos + kDigest));
}

// The client digest's position, or 0 when neither layout holds a valid one.
size_t FindClientDigest(std::span<const uint8_t> c1) {
  auto key = Key(kPlayerKey, false);
  for (size_t base : {size_t(772), size_t(8)}) {
    size_t pos = DigestPos(c1, base);
    auto d = DigestOf(c1, pos, key);
    if (std::equal(d.begin(), d.end(), c1.begin() + ptrdiff_t(pos))) return pos;
  }
  return 0;
}

void Random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1) std::fill(out.begin(), out.end(), uint8_t(0x5a));
}

void Put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}

uint32_t Get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

}  // namespace

// The size is tested first because the search reads at fixed offsets deep in the block.
bool HasClientDigest(std::span<const uint8_t> c1) { return c1.size() == kHandshakeSize && FindClientDigest(c1) != 0; }

util::Result<std::vector<uint8_t>> ServerHandshake(std::span<const uint8_t> c0c1) {
  if (c0c1.size() != 1 + kHandshakeSize) return util::Error("rtmp: handshake cut short");
  if (c0c1[0] != 3) return util::Error("rtmp: unsupported handshake version " + std::to_string(c0c1[0]));
  auto c1 = c0c1.subspan(1);
  std::vector<uint8_t> out(1 + 2 * kHandshakeSize);
  out[0] = 3;
  std::span<uint8_t> s1(out.data() + 1, kHandshakeSize);
  std::span<uint8_t> s2(out.data() + 1 + kHandshakeSize, kHandshakeSize);
  Random(s1.subspan(8));
  std::memset(s1.data(), 0, 8);
  // Bytes 4 to 7 of C1 are the client's version. Zero there means a plain handshake, and a client
  // without a valid digest gets the same answer: S2 as a copy of C1.
  bool digest = (c1[4] | c1[5] | c1[6] | c1[7]) != 0;
  size_t cpos = digest ? FindClientDigest(c1) : 0;
  if (cpos == 0) {
    std::copy(c1.begin(), c1.end(), s2.begin());
    return out;
  }
  // S1: a server version and our digest in the layout the client used.
  const uint8_t version[4] = {0x0D, 0x0E, 0x0A, 0x0D};
  std::copy(std::begin(version), std::end(version), s1.begin() + 4);
  // 776 is the lowest position the layout at 772 can yield, and the layout at 8 ends at 739, so
  // the position alone tells which one the client used.
  size_t base = cpos >= 776 ? 772 : 8;
  size_t spos = DigestPos(s1, base);
  auto skey = Key(kServerKey, false);
  // The version and the random bytes must be in place by now: the digest covers them, and its
  // position is read from them.
  auto sd = DigestOf(s1, spos, skey);
  std::copy(sd.begin(), sd.end(), s1.begin() + ptrdiff_t(spos));
  // S2: random bytes signed with a key made from the client's digest.
  Random(s2);
  auto full = Key(kServerKey, true);
  auto k2 = HMAC256(full, c1.subspan(cpos, kDigest));
  auto sig = HMAC256(k2, s2.first(kHandshakeSize - kDigest));
  std::copy(sig.begin(), sig.end(), s2.end() - kDigest);
  return out;
}

std::vector<uint8_t> ClientHello() {
  std::vector<uint8_t> out(1 + kHandshakeSize);
  out[0] = 3;
  // Bytes 1 to 8, the time and version of C1, stay zero, which asks the server for the plain
  // handshake.
  Random(std::span<uint8_t>(out).subspan(9));
  return out;
}

util::Error ChunkParser::Feed(std::span<const uint8_t> data, const std::function<void(Message&&)>& on) {
  if (fault_) return fault_;
  std::span<const uint8_t> p = data;
  // With nothing left over, chunks are parsed straight from data and only an incomplete tail is
  // copied. Otherwise p views pending_, which must not change until the loop is done.
  bool own = !pending_.empty();
  if (own) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    p = pending_;
  }
  size_t used = 0;
  while (used < p.size()) {
    auto n = One(p.subspan(used), on);
    if (!n) {
      // An error is final: the chunk boundaries are lost, so later calls return the same fault.
      fault_ = n.error();
      pending_.clear();
      return fault_;
    }
    if (*n == 0) break;
    used += *n;
  }
  if (own) {
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(used));
  } else {
    pending_.assign(p.begin() + ptrdiff_t(used), p.end());
  }
  return {};
}

// Consumes one chunk and returns its size, or 0 when it is incomplete. Nothing in the stream state
// changes before the whole chunk is present, so Feed can offer the same bytes again from the
// start.
util::Result<size_t> ChunkParser::One(std::span<const uint8_t> p, const std::function<void(Message&&)>& on) {
  size_t pos = 1;
  if (p.empty()) return size_t(0);
  uint8_t fmt = p[0] >> 6;
  uint32_t csid = p[0] & 0x3f;
  // Values 0 and 1 announce longer ids: bytes 0x00 0x0A give 74, and 0x01 0x0A 0x01 give 64 + 10 +
  // 256 = 330.
  if (csid == 0) {
    if (p.size() < 2) return size_t(0);
    csid = 64 + p[1];
    pos = 2;
  } else if (csid == 1) {
    if (p.size() < 3) return size_t(0);
    csid = 64 + p[1] + uint32_t(p[2]) * 256;
    pos = 3;
  }
  static constexpr size_t kHead[4] = {11, 7, 3, 0};
  if (p.size() < pos + kHead[fmt]) return size_t(0);
  auto it = streams_.find(csid);
  if (it == streams_.end()) {
    if (fmt != 0) return util::Error("rtmp: chunk stream " + std::to_string(csid) + " continued before it began");
    if (streams_.size() >= 64) return util::Error("rtmp: too many chunk streams");
  }
  // Stands in for a stream not yet in the map, so an incomplete first chunk adds no entry.
  Stream none;
  Stream& st = it == streams_.end() ? none : it->second;
  const uint8_t* h = p.data() + pos;
  uint32_t ts = 0;
  if (fmt <= 2) ts = Get24(h);
  // Type 3 has no timestamp field, so the stream's last full header decides whether four extra
  // bytes follow. They are skipped there, not used.
  bool extended = fmt <= 2 ? ts == 0xFFFFFF : st.extended;
  size_t need = pos + kHead[fmt] + (extended ? 4 : 0);
  if (p.size() < need) return size_t(0);
  if (extended) {
    const uint8_t* e = p.data() + pos + kHead[fmt];
    uint32_t ext = uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
    if (fmt <= 2) ts = ext;
  }
  // The header's values, applied only once the whole chunk is here.
  uint32_t length = st.length;
  uint8_t type = st.type;
  if (fmt <= 1) {
    length = Get24(h + 3);
    type = h[6];
    if (length > max_) return util::Error("rtmp: message of " + std::to_string(length) + " bytes");
  }
  // Types 0 to 2 start a message even in the middle of another, whose partial body is then
  // discarded. Type 3 starts one only when the previous message is complete.
  bool fresh = fmt != 3 || st.got == 0 || !st.started;
  if (fmt == 3 && !st.started) return util::Error("rtmp: chunk stream " + std::to_string(csid) + " continued before it began");
  uint32_t left = fresh ? length : uint32_t(st.length - st.got);
  // With a chunk size of 128, a message of 300 bytes arrives as 128, 128 and 44.
  size_t piece = std::min<size_t>(left, chunk_);
  if (p.size() < need + piece) return size_t(0);

  if (it == streams_.end()) it = streams_.emplace(csid, Stream{}).first;
  Stream& s = it->second;
  if (fresh && length > 0) {
    // Bytes promised by unfinished messages stay bounded, whatever the chunk streams claim.
    size_t inflight = length;
    for (auto& [id, o] : streams_) {
      // The full announced length counts, not the bytes received. This stream's own unfinished
      // message is left out because the new one replaces it.
      if (id != csid && o.got > 0) inflight += o.length;
    }
    if (inflight > 2 * max_) return util::Error("rtmp: too many unfinished messages");
  }
  if (fresh) {
    // Type 0 sets the time, types 1 and 2 add a delta and type 3 repeats it: 1000, then a delta of
    // 40, then type 3 give 1000, 1040 and 1080.
    if (fmt == 0) {
      s.timestamp = ts;
      s.delta = 0;
      s.streamID = uint32_t(h[7]) | uint32_t(h[8]) << 8 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 24;
    } else if (fmt <= 2) {
      s.delta = ts;
      s.timestamp += ts;
    } else {
      s.timestamp += s.delta;
    }
    if (fmt <= 2) s.extended = extended;
    s.length = length;
    s.type = type;
    s.started = true;
    s.got = 0;
    s.body = length ? pool_.Get(length) : util::Buffer();
  }
  if (piece) std::memcpy(s.body.data() + s.got, p.data() + need, piece);
  s.got += piece;
  if (s.got == s.length) {
    Message m{s.type, s.timestamp, s.streamID, csid, std::move(s.body)};
    s.body = util::Buffer();
    s.got = 0;
    // Applied before the next chunk is parsed, since that one may already use the new size within
    // the same Feed. A size of 0 is refused because no body byte could ever get through.
    if (m.type == kSetChunkSize) {
      if (m.body.Len() < 4) return util::Error("rtmp: short set chunk size");
      uint32_t n = (uint32_t(m.body[0]) << 24 | uint32_t(m.body[1]) << 16 | uint32_t(m.body[2]) << 8 | m.body[3]) &
                   0x7fffffff;
      if (n < 1 || n > (1u << 24)) return util::Error("rtmp: chunk size " + std::to_string(n) + " out of range");
      chunk_ = n;
    }
    on(std::move(m));
  }
  return need + piece;
}

// The returned buffers point into heads_ and the caller's body, so they hold until the next Gather
// and only while the body lives.
std::span<const asio::const_buffer> ChunkWriter::Gather(uint32_t csid, uint8_t type, uint32_t timestamp,
                                                        uint32_t streamID, std::span<const asio::const_buffer> body) {
  size_t size = asio::buffer_size(body);
  bool ext = timestamp >= 0xFFFFFF;
  size_t pieces = size == 0 ? 1 : (size + chunk_ - 1) / chunk_;
  size_t cont = 1 + (ext ? 4 : 0);
  // Sized for all headers at once, because growing it later would move the bytes out_ points to.
  // For 300 bytes in chunks of 128 that is 12 + 2 = 14, or 16 + 2 * 5 = 26 with extended
  // timestamps.
  heads_.assign(12 + (ext ? 4 : 0) + (pieces - 1) * cont, 0);
  uint8_t* h = heads_.data();
  // Only ids 2 to 63 fit this one-byte form.
  h[0] = uint8_t(csid & 0x3f);
  Put24(h + 1, ext ? 0xFFFFFF : timestamp);
  Put24(h + 4, uint32_t(size));
  h[7] = type;
  // The stream ID is little-endian, unlike the other header fields.
  h[8] = uint8_t(streamID), h[9] = uint8_t(streamID >> 8), h[10] = uint8_t(streamID >> 16), h[11] = uint8_t(streamID >> 24);
  size_t hlen = 12;
  auto putExt = [&](uint8_t* q) {
    q[0] = uint8_t(timestamp >> 24), q[1] = uint8_t(timestamp >> 16), q[2] = uint8_t(timestamp >> 8), q[3] = uint8_t(timestamp);
  };
  if (ext) {
    putExt(h + 12);
    hlen = 16;
  }
  out_.clear();
  out_.emplace_back(h, hlen);
  uint8_t* next = h + hlen;
  size_t room = chunk_;
  for (auto& b : body) {
    auto* d = static_cast<const uint8_t*>(b.data());
    size_t len = b.size();
    while (len > 0) {
      // A continuation header is written only when body bytes remain, so a body of exactly two
      // chunks gets no empty third. The room carries over from one body buffer to the next.
      if (room == 0) {
        next[0] = uint8_t(0xC0 | (csid & 0x3f));
        if (ext) putExt(next + 1);
        out_.emplace_back(next, cont);
        next += cont;
        room = chunk_;
      }
      size_t n = std::min(len, room);
      out_.emplace_back(d, n);
      d += n;
      len -= n;
      room -= n;
    }
  }
  return out_;
}

std::vector<uint8_t> U32Body(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

std::vector<uint8_t> PeerBandwidthBody(uint32_t v, uint8_t limit) {
  auto b = U32Body(v);
  b.push_back(limit);
  return b;
}

std::vector<uint8_t> UserControlBody(uint16_t event, uint32_t v, std::span<const uint8_t> extra) {
  std::vector<uint8_t> b{uint8_t(event >> 8), uint8_t(event)};
  auto u = U32Body(v);
  b.insert(b.end(), u.begin(), u.end());
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

}  // namespace plugins::rtmp
