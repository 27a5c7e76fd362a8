#include "plugins/ps/mpegps/mpeg_ps_es_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/media/ps_packer.h"

using namespace plugins::ps::mpegps;
using ps_fixtures::Bytes;

namespace {
// The PES packet after its 16-bit length, as the demuxer hands it to the assembler.
Bytes PesBody(std::optional<uint64_t> pts, std::optional<uint64_t> dts, Bytes data, uint8_t stuffing = 0) {
  Bytes pes = ps_fixtures::Pes(0xE0, data, pts, dts, stuffing);
  return Bytes(pes.begin() + 6, pes.end());
}

struct Finished {
  Bytes data;
  uint32_t pts, dts;
  bool operator==(const Finished&) const = default;
};

std::vector<Finished> ParseAll(MpegPsEsStream& es, const std::vector<Bytes>& packets) {
  std::vector<Finished> out;
  for (const auto& p : packets) {
    auto f = es.parsePESPacket(p);
    EXPECT_TRUE(f.ok()) << f.error().text();
    if (f.ok() && !f->data.empty()) out.push_back({Bytes(f->data.begin(), f->data.end()), f->pts, f->dts});
  }
  return out;
}
}  // namespace

TEST(MpegPsEsStreamTest, TimeStampRules) {
  const uint64_t k33 = uint64_t{1} << 32;
  // A PES header with the PTS flag but only 4 bytes of header data: flags 0x80, H 4.
  Bytes short_header{0x80, 0x80, 4, 0xFF, 0xFF, 0xFF, 0xFF, 'y'};
  // PTS and DTS flags with 9 bytes of header data: the DTS is not read.
  Bytes pts_only_room = PesBody(9000, std::nullopt, {'z'}, 4);
  pts_only_room[1] = 0xC0;
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
    std::vector<Finished> want;
  };
  const std::vector<Case> cases = {
      {"new pts finishes the frame",
       {PesBody(3600, {}, {'a'}), PesBody(7200, {}, {'b'})},
       {{{'a'}, 3600, 3600}}},
      {"pes without pts continues",
       {PesBody(3600, {}, {'a'}), PesBody({}, {}, {'b'}), PesBody({}, {}, {'c'}), PesBody(7200, {}, {'d'})},
       {{{'a', 'b', 'c'}, 3600, 3600}}},
      {"same pts continues",
       {PesBody(3600, {}, {'a'}), PesBody(3600, {}, {'b'}), PesBody(1, {}, {})},
       {{{'a', 'b'}, 3600, 3600}}},
      {"dts read when present",
       {PesBody(7200, 3600, {'a'}), PesBody(10800, 7200, {'b'})},
       {{{'a'}, 7200, 3600}}},
      {"pts flag with header length 4 keeps the stored pts",
       {PesBody(3600, {}, {'x'}), short_header, PesBody(7200, {}, {})},
       {{{'x', 'y'}, 3600, 3600}}},
      {"dts flag with header length 9 gives dts = pts",
       {pts_only_room, PesBody(1, {}, {})},
       {{{'z'}, 9000, 9000}}},
      {"33-bit values are kept modulo 2^32",
       {PesBody(k33 + 3600, k33 + 100, {'a'}), PesBody(k33 * 2 - 1, {}, {'b'}), PesBody(5, {}, {})},
       {{{'a'}, 3600, 100}, {{'b'}, 0xFFFFFFFF, 0xFFFFFFFF}}},
      {"leading pes without pts belongs to time 0",
       {PesBody({}, {}, {'a'}), PesBody(3600, {}, {'b'})},
       {{{'a'}, 0, 0}}},
      {"empty frames are not handed on", {PesBody(3600, {}, {}), PesBody(7200, {}, {})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MpegPsEsStream es(0x1B, 1 << 20);
    EXPECT_EQ(ParseAll(es, c.packets), c.want);
  }
}

TEST(MpegPsEsStreamTest, ShortPacketsAreErrors) {
  const std::vector<Bytes> bad = {{}, {0x80, 0x80, 0}, {0x80, 0x80, 5, 1, 2, 3, 4}, {0x80, 0, 200, 0}};
  for (const auto& p : bad) {
    MpegPsEsStream es(0x1B, 1 << 20);
    EXPECT_TRUE(es.parsePESPacket(p).error().Is(ErrShortBuffer)) << p.size();
  }
}

TEST(MpegPsEsStreamTest, OversizedFrameIsDroppedWhole) {
  MpegPsEsStream es(0x0F, 4);
  auto got =
      ParseAll(es, {PesBody(1, {}, {'a', 'b'}), PesBody(2, {}, {'c', 'd', 'e'}), PesBody({}, {}, {'f', 'g'}),
                    PesBody({}, {}, {'h'}), PesBody(3, {}, {'i'}), PesBody(4, {}, {})});
  // 'cdefgh' outgrew the cap: dropped, including its pieces after the overflow.
  EXPECT_EQ(got, (std::vector<Finished>{{{'a', 'b'}, 1, 1}, {{'i'}, 3, 3}}));
  // The packet that finishes a frame is itself too large: the finished frame still comes out whole.
  MpegPsEsStream es2(0x0F, 4);
  EXPECT_EQ(ParseAll(es2, {PesBody(1, {}, {'a', 'b', 'c'}), PesBody(2, {}, Bytes(5, 'x')),
                           PesBody(3, {}, {'d'}), PesBody(4, {}, {})}),
            (std::vector<Finished>{{{'a', 'b', 'c'}, 1, 1}, {{'d'}, 3, 3}}));
}

// A frame finished by a new time stamp is handed out while the next frame's first packet is
// already stored behind it; however large that packet, the frame handed out must not move.
TEST(MpegPsEsStreamTest, TheFrameHandedOutStaysPutWhileTheNextOneStarts) {
  MpegPsEsStream es(0x1B, 1 << 20);
  const Bytes big(100000, 'k');
  std::vector<Finished> got;
  uint64_t pts = 3600;
  for (size_t n : {300, 100000, 50, 70000, 200}) {
    auto f = es.parsePESPacket(PesBody(pts, {}, n == big.size() ? big : Bytes(n, uint8_t('a' + n % 26))));
    ASSERT_TRUE(f.ok());
    if (!f->data.empty()) got.push_back({Bytes(f->data.begin(), f->data.end()), f->pts, f->dts});
    pts += 3600;
  }
  EsFrame last = es.Finish();
  got.push_back({Bytes(last.data.begin(), last.data.end()), last.pts, last.dts});
  const std::vector<Finished> want = {{Bytes(300, 'a' + 300 % 26), 3600, 3600},
                                      {big, 7200, 7200},
                                      {Bytes(50, 'a' + 50 % 26), 10800, 10800},
                                      {Bytes(70000, 'a' + 70000 % 26), 14400, 14400},
                                      {Bytes(200, 'a' + 200 % 26), 18000, 18000}};
  EXPECT_EQ(got, want);
}

TEST(MpegPsEsStreamTest, ResetDropsThePendingFrame) {
  MpegPsEsStream es(0x1B, 1 << 20);
  ParseAll(es, {PesBody(3600, {}, {'a'})});
  es.Reset(0x24);
  EXPECT_EQ(es.Type, 0x24);
  EXPECT_EQ(ParseAll(es, {PesBody(7200, {}, {'b'}), PesBody(10800, {}, {})}),
            (std::vector<Finished>{{{'b'}, 7200, 7200}}));
}

// A frame ended by Finish is handed out once, stays intact until the next call, and the frames
// after a large one (whose memory is given back) come out whole.
TEST(MpegPsEsStreamTest, FinishedFrameIsHandedOutOnceAndLargeFramesDoNotSpoilTheNext) {
  MpegPsEsStream es(0x1B, 1 << 20);
  auto finish = [&] {
    EsFrame f = es.Finish();
    return Finished{Bytes(f.data.begin(), f.data.end()), f.pts, f.dts};
  };
  Bytes small(300, 's'), big(200000, 'k');
  ParseAll(es, {PesBody(3600, {}, small)});
  EXPECT_EQ(finish(), (Finished{small, 3600, 3600}));
  EXPECT_TRUE(es.Finish().data.empty());  // nothing new since
  ParseAll(es, {PesBody(7200, {}, Bytes(big.begin(), big.begin() + 100000)), PesBody({}, {}, Bytes(big.begin() + 100000, big.end()))});
  EsFrame key = es.Finish();
  EXPECT_EQ(Bytes(key.data.begin(), key.data.end()), big);
  // The next frames, ended both ways: by Finish and by a new time stamp.
  EXPECT_EQ(ParseAll(es, {PesBody(10800, {}, Bytes(500, 'a')), PesBody(14400, {}, Bytes(700, 'b'))}),
            (std::vector<Finished>{{Bytes(500, 'a'), 10800, 10800}}));
  EXPECT_EQ(finish(), (Finished{Bytes(700, 'b'), 14400, 14400}));
}

// A key frame needs far more room than the frames around it; once it is done with, the assembler
// holds about twice the usual frame again, on both ways a frame ends (every camera has one).
TEST(MpegPsEsStreamTest, KeyFrameRoomIsGivenBackAfterIt) {
  for (bool by_marker : {true, false}) {
    SCOPED_TRACE(by_marker ? "ended by Finish" : "ended by the next PTS");
    MpegPsEsStream es(0xE0, 1 << 20);
    uint64_t pts = 3600;
    auto frame = [&](size_t n) {
      const Bytes part(n / 4, 0x11);
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(es.parsePESPacket(PesBody(i == 0 ? std::optional(pts) : std::nullopt, {}, part)).ok());
      if (by_marker) EXPECT_EQ(es.Finish().data.size(), n);
      pts += 3600;
    };
    for (int i = 0; i < 40; ++i) frame(8000);
    frame(30000);  // the key frame
    for (int i = 0; i < 4; ++i) frame(8000);
    // Usual frame about 8,700 bytes by now (the key frame lifts the running mean): kept twice
    // that and 4 KiB, not the 32 KiB the key frame grew it to.
    EXPECT_LE(es.Buffer.capacity(), 26000u);
  }
}
