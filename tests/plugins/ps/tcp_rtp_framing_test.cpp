#include "plugins/ps/tcp_rtp_framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "plugins/ps/es_recorder.h"
#include "tools/media/media_clip.h"
#include "tools/media/ps_packer.h"
#include "plugins/ps/mpegps/dec_ps_package.h"

using namespace plugins::ps;
using namespace ps_fixtures;

namespace {
constexpr uint32_t kSsrc = 0x12345678;

// Packets of varied sizes; their length fields' low bytes never look like an RTP first byte.
std::vector<Bytes> SmallPackets() {
  std::vector<Bytes> out;
  const size_t sizes[] = {0, 1, 40, 300, 3, 20, 77};
  uint16_t seq = 100;
  for (size_t n : sizes) {
    out.push_back(RtpPacket(seq, seq * 3600u, kSsrc, Bytes(n, static_cast<uint8_t>(n))));
    ++seq;
  }
  return out;
}

Bytes Framed(const std::vector<Bytes>& packets) {
  Bytes s;
  for (const auto& p : packets) Append(s, Frame4571(p));
  return s;
}

// Feeds the stream in pieces of the given sizes (cycled) and collects the packets.
std::vector<Bytes> Split(TcpRtpFraming& f, std::span<const uint8_t> stream, std::vector<size_t> pieces) {
  std::vector<Bytes> out;
  size_t k = 0;
  while (!stream.empty()) {
    const size_t n = std::min(stream.size(), pieces[k++ % pieces.size()]);
    f.Write(stream.first(n));
    stream = stream.subspan(n);
    while (auto p = f.Next()) out.emplace_back(p->begin(), p->end());
  }
  return out;
}

std::vector<Bytes> SplitWhole(std::span<const uint8_t> stream) {
  TcpRtpFraming f;
  return Split(f, stream, {stream.size() + 1});
}
}  // namespace

TEST(TcpRtpFramingTest, AnyChunkingGivesThePackets) {
  const auto packets = SmallPackets();
  const Bytes stream = Framed(packets);
  EXPECT_EQ(SplitWhole(stream), packets);
  {
    TcpRtpFraming f;
    EXPECT_EQ(Split(f, stream, {1}), packets);
    EXPECT_EQ(f.SkippedBytes(), 0u);
    EXPECT_EQ(f.Buffered(), 0u);
  }
  for (size_t split = 1; split < stream.size(); ++split) {
    TcpRtpFraming f;
    ASSERT_EQ(Split(f, stream, {split, stream.size()}), packets) << "split at " << split;
  }
}

TEST(TcpRtpFramingTest, ReceivesIntoPreparedSpace) {
  const auto packets = SmallPackets();
  const Bytes stream = Framed(packets);
  for (size_t read : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(read);
    TcpRtpFraming f;
    std::vector<Bytes> got;
    for (size_t off = 0; off < stream.size();) {
      auto space = f.Prepare(read);
      ASSERT_GE(space.size(), read);
      const size_t n = std::min(read, stream.size() - off);
      std::copy_n(stream.begin() + off, n, space.begin());
      f.Commit(n);
      off += n;
      while (auto p = f.Next()) got.emplace_back(p->begin(), p->end());
    }
    EXPECT_EQ(got, packets);
  }
}

// A camera's packets read as the socket has them: receives that end inside a packet leave part
// of it over, which must only shorten the next receive, not double the buffer (every camera
// holds one).
TEST(TcpRtpFramingTest, PartialPacketsLeftOverKeepTheBufferAtItsSize) {
  std::vector<Bytes> packets;
  for (uint16_t seq = 1; seq <= 200; ++seq) packets.push_back(RtpPacket(seq, seq * 90u, kSsrc, Bytes(1388, 0x11)));
  const Bytes stream = Framed(packets);
  TcpRtpFraming f;
  std::vector<Bytes> got;
  for (size_t off = 0; off < stream.size();) {
    auto space = f.Prepare();
    ASSERT_GE(space.size(), TcpRtpFraming::kDefaultRead - 1402);  // less at most the part left over
    const size_t n = std::min({space.size(), stream.size() - off, size_t{10000}});
    std::copy_n(stream.begin() + ptrdiff_t(off), n, space.begin());
    f.Commit(n);
    off += n;
    while (auto p = f.Next()) got.emplace_back(p->begin(), p->end());
    ASSERT_EQ(f.Capacity(), TcpRtpFraming::kDefaultRead) << "after " << off << " bytes";
  }
  EXPECT_EQ(got, packets);
}

// Between a camera's frames the buffer is given back; the part of a packet a receive left over
// is kept and completed by the next.
TEST(TcpRtpFramingTest, ReleaseGivesBackOnlyAnEmptyBuffer) {
  const std::vector<Bytes> packets = {RtpPacket(1, 90, kSsrc, Bytes(1000, 0x21)),
                                      RtpPacket(2, 180, kSsrc, Bytes(1000, 0x22))};
  const Bytes stream = Framed(packets);
  TcpRtpFraming f;
  const size_t cut = stream.size() - 500;
  f.Write(std::span(stream).first(cut));
  std::vector<Bytes> got;
  while (auto p = f.Next()) got.emplace_back(p->begin(), p->end());
  f.Release();
  EXPECT_EQ(f.Capacity(), TcpRtpFraming::kDefaultRead);  // the second packet's first part stays
  f.Write(std::span(stream).subspan(cut));
  while (auto p = f.Next()) got.emplace_back(p->begin(), p->end());
  EXPECT_EQ(got, packets);
  f.Release();
  EXPECT_EQ(f.Capacity(), 0u);
  f.Write(Framed({RtpPacket(3, 270, kSsrc, Bytes(10, 0x23))}));
  auto third = f.Next();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(Bytes(third->begin(), third->end()), RtpPacket(3, 270, kSsrc, Bytes(10, 0x23)));
}

TEST(TcpRtpFramingTest, ResynchronisesAfterBadBytes) {
  const auto packets = SmallPackets();
  std::mt19937 rng(42);
  Bytes noise;
  for (int i = 0; i < 2000; ++i) noise.push_back(static_cast<uint8_t>(rng()));
  struct Case {
    std::string name;
    size_t before;  // inserted before this packet
    Bytes junk;
  };
  const std::vector<Case> cases = {
      {"stray byte", 3, {0x5A}},
      {"stray rtp-like byte", 3, {0x80}},
      {"three stray bytes", 5, {1, 2, 3}},
      {"length 0", 2, {0, 0}},
      {"length 1", 2, {0, 1, 0x80}},
      {"length 1 with a packet's worth behind it",
       4,
       {0, 1, 0x80, 0x60, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}},
      {"noise", 4, noise},
      {"noise before the first packet", 0, Bytes(500, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i == c.before) Append(stream, c.junk);
      Append(stream, Frame4571(packets[i]));
    }
    for (size_t piece : {stream.size(), size_t{1}, size_t{100}}) {
      SCOPED_TRACE(piece);
      TcpRtpFraming f;
      auto got = Split(f, stream, {piece});
      EXPECT_EQ(got, packets);
      EXPECT_EQ(f.SkippedBytes(), c.junk.size());
      EXPECT_GE(f.Resyncs(), 1u);
      for (const auto& p : got) EXPECT_GE(p.size(), 2u);
    }
  }
}

// Full-size packets of 1412 bytes (0x0584): with one stray byte X in front, X 05 84 reads as a
// believable header of length X05 over the real packet's first bytes.
TEST(TcpRtpFramingTest, StrayByteBeforeARtpLookingLengthIsSkipped) {
  std::vector<Bytes> packets;
  for (uint16_t seq = 0; seq < 8; ++seq) packets.push_back(RtpPacket(seq, seq * 3600u, kSsrc, Bytes(1400, uint8_t(seq))));
  ASSERT_EQ(packets[0].size(), 0x0584u);
  for (uint8_t stray : {uint8_t{0x01}, uint8_t{0x12}, uint8_t{0xFF}}) {
    SCOPED_TRACE(int(stray));
    Bytes stream;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i == 3) stream.push_back(stray);
      Append(stream, Frame4571(packets[i]));
    }
    for (size_t piece : {stream.size(), size_t{1}, size_t{1000}}) {
      SCOPED_TRACE(piece);
      TcpRtpFraming f;
      EXPECT_EQ(Split(f, stream, {piece}), packets);
      EXPECT_EQ(f.SkippedBytes(), 1u);
    }
  }
}

TEST(TcpRtpFramingTest, LengthsTooShortForRtpAreOutOfStep) {
  const auto packets = SmallPackets();
  // Lengths 0, 1, 2 and 11 with RTP-like bytes behind them, at the start of the connection.
  Bytes stream{0, 0, 0x80, 0x60, 0, 1, 0x80, 0x60, 0, 2, 0x80, 0x60, 0, 11, 0x80, 0x60};
  const size_t junk = stream.size();
  Append(stream, Frame4571(packets[0]));
  Append(stream, Frame4571(packets[3]));
  stream.erase(stream.end() - 4, stream.end());  // the last packet is cut
  TcpRtpFraming f;
  auto got = Split(f, stream, {1});
  EXPECT_EQ(got, (std::vector<Bytes>{packets[0]}));
  EXPECT_EQ(f.SkippedBytes(), junk);
  EXPECT_EQ(f.Buffered(), 2 + packets[3].size() - 4);
}

TEST(TcpRtpFramingTest, FindsANewSsrcAfterAPacketsWorthOfBytes) {
  const auto packets = SmallPackets();
  std::vector<Bytes> other;
  for (uint16_t i = 0; i < 300; ++i) other.push_back(RtpPacket(i, i, 0x0BADF00D, Bytes(300, 0x44)));
  Bytes stream = Frame4571(packets[0]);
  stream.push_back(0x01);
  for (const auto& p : other) Append(stream, Frame4571(p));
  TcpRtpFraming f;
  auto got = Split(f, stream, {1000});
  ASSERT_GT(got.size(), 50u);
  EXPECT_EQ(got[0], packets[0]);
  // The rest is an unbroken run of the new SSRC's packets up to the last one.
  const size_t first = other.size() - (got.size() - 1);
  EXPECT_EQ(std::vector<Bytes>(got.begin() + 1, got.end()),
            std::vector<Bytes>(other.begin() + first, other.end()));
}

TEST(TcpRtpFramingTest, OtherSsrcIsNoResyncPoint) {
  const auto packets = SmallPackets();
  // After a lost length field, a packet of another SSRC is skipped while hunting: a connection carries
  // one SSRC, so such a header is taken for payload bytes.
  Bytes stream = Frame4571(packets[0]);
  Append(stream, Bytes{0xEE});
  Append(stream, Frame4571(RtpPacket(9, 9, 0xCAFEBABE, Bytes(30, 1))));
  Append(stream, Frame4571(packets[1]));
  TcpRtpFraming f;
  EXPECT_EQ(SplitWhole(stream), (std::vector<Bytes>{packets[0], packets[1]}));
}

// A clip sent as RTP over TCP with a stray byte between two packets comes out of the demuxer whole.
TEST(TcpRtpFramingTest, ClipThroughFramingAndDemuxer) {
  const Clip& clip = H264G711Clip();
  PackerOptions opt{.audio_type = 0x90};
  Bytes stream;
  uint16_t seq = 0;
  size_t packets = 0;
  bool stray = false;
  for (const auto& pack : PackStream(clip.frames, opt)) {
    for (const auto& payload : SplitPack(pack, 1400)) {
      Append(stream, Frame4571(RtpPacket(seq++, 0, kSsrc, payload)));
      ++packets;
    }
    if (!stray && packets > 40) {
      stream.push_back(0x00);  // one stray byte after a pack
      stray = true;
    }
  }
  Append(stream, Frame4571(RtpPacket(seq++, 0, kSsrc, PackHeader(0))));

  EsRecorder rec;
  plugins::ps::mpegps::DecPSPackage demux;
  demux.SetEsHandler(&rec);
  TcpRtpFraming f;
  uint16_t want_seq = 0;
  for (size_t off = 0; off < stream.size(); off += 4096) {
    f.Write(std::span(stream).subspan(off, std::min<size_t>(4096, stream.size() - off)));
    while (auto p = f.Next()) {
      ASSERT_GE(p->size(), 12u);
      EXPECT_EQ((*p)[2] << 8 | (*p)[3], want_seq++);
      demux.Feed(p->subspan(12));
    }
  }
  EXPECT_EQ(f.SkippedBytes(), 1u);
  EXPECT_EQ(want_seq, packets + 1);
  EXPECT_EQ(rec.video.size(), clip.video_count - 1);
  EXPECT_EQ(rec.audio.size(), clip.audio_count - 1);
}
