#include "plugins/ps/mpegps/dec_ps_package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "plugins/ps/es_recorder.h"
#include "tools/media/media_clip.h"
#include "tools/media/ps_packer.h"

using namespace plugins::ps::mpegps;
using namespace ps_fixtures;
using engine::util::Error;

namespace {
// A pack header alone: makes the demuxer take apart the pack before it.
const Bytes kFlush = PackHeader(0);

struct Expected {
  std::vector<GotFrame> video;
  std::vector<GotFrame> audio;
};

// What the demuxer must hand on for frames packed by PackStream: every frame but the last of each
// stream (a frame is finished by the next one), time stamps reduced to 32 bits.
Expected ExpectedFrames(const std::vector<MediaFrame>& frames, const PackerOptions& opt) {
  Expected e;
  for (const auto& f : frames) {
    GotFrame g{f.video ? opt.video_type : opt.audio_type, f.data, static_cast<uint32_t>(f.pts),
               static_cast<uint32_t>(f.dts)};
    (f.video ? e.video : e.audio).push_back(std::move(g));
  }
  if (!e.video.empty()) e.video.pop_back();
  if (!e.audio.empty()) e.audio.pop_back();
  return e;
}

void FeedAll(DecPSPackage& d, const std::vector<Bytes>& payloads) {
  for (const auto& p : payloads) d.Feed(p);
}

std::vector<Bytes> Payloads(const std::vector<Bytes>& packs, size_t max) {
  std::vector<Bytes> out;
  for (const auto& pack : packs) {
    for (auto& p : SplitPack(pack, max)) out.push_back(std::move(p));
  }
  out.push_back(kFlush);
  return out;
}

// Each pack as its 4-byte start code followed by single bytes.
std::vector<Bytes> BytewisePayloads(const std::vector<Bytes>& packs) {
  std::vector<Bytes> out;
  for (const auto& pack : packs) {
    out.emplace_back(pack.begin(), pack.begin() + 4);
    for (size_t i = 4; i < pack.size(); ++i) out.push_back({pack[i]});
  }
  out.push_back(kFlush);
  return out;
}

MediaFrame V(uint64_t pts, Bytes data, bool key = false, std::optional<uint64_t> dts = {}) {
  return {true, std::move(data), pts, dts.value_or(pts), key};
}
MediaFrame A(uint64_t pts, Bytes data) { return {false, std::move(data), pts, pts, false}; }

// A pack from pieces.
Bytes PackOf(std::initializer_list<Bytes> parts, uint8_t stuffing = 0) {
  Bytes pack = PackHeader(90000, stuffing);
  for (const auto& p : parts) Append(pack, p);
  return pack;
}

// Runs Read on one collected pack the way Feed does.
Error ReadPack(DecPSPackage& d, const Bytes& pack) {
  d.Reset();
  d.Write(pack);
  EXPECT_TRUE(d.Skip(4).ok());
  return d.Read();
}

const Bytes kMapVideoAudio = ProgramStreamMap({{0x1B, 0xE0}, {0x0F, 0xC0}});

Bytes Cut(Bytes b, size_t n) {
  b.erase(b.end() - static_cast<ptrdiff_t>(n), b.end());
  return b;
}
}  // namespace

TEST(DecPSPackageTest, ClipComesBackFrameForFrame) {
  struct Case {
    std::string name;
    const Clip* clip;
    PackerOptions opt;
    int mode;  // 0 whole packs, 1 RTP-sized payloads, 2 byte by byte
  };
  PackerOptions aac;
  PackerOptions g711{.audio_type = 0x90};
  PackerOptions small_pes{.max_pes_body = 700, .stuffing = 3};
  const std::vector<Case> cases = {
      {"h264+aac whole packs", &H264AacClip(), aac, 0},
      {"h264+aac rtp payloads", &H264AacClip(), aac, 1},
      {"h264+aac byte by byte", &H264AacClip(), aac, 2},
      {"h264+aac frames over many pes", &H264AacClip(), small_pes, 1},
      {"h264+g711 rtp payloads", &H264G711Clip(), g711, 1},
      {"h264+g711 byte by byte", &H264G711Clip(), g711, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packs = PackStream(c.clip->frames, c.opt);
    const std::vector<Bytes> payloads = c.mode == 0   ? Payloads(packs, SIZE_MAX)
                                        : c.mode == 1 ? Payloads(packs, 1400)
                                                      : BytewisePayloads(packs);
    EsRecorder rec;
    DecPSPackage d;
    d.SetEsHandler(&rec);
    FeedAll(d, payloads);

    const Expected want = ExpectedFrames(c.clip->frames, c.opt);
    ASSERT_EQ(want.video.size(), c.clip->video_count - 1);
    ASSERT_EQ(rec.video.size(), want.video.size());
    for (size_t i = 0; i < want.video.size(); ++i) ASSERT_EQ(rec.video[i], want.video[i]) << "video " << i;
    ASSERT_EQ(rec.audio.size(), want.audio.size());
    for (size_t i = 0; i < want.audio.size(); ++i) ASSERT_EQ(rec.audio[i], want.audio[i]) << "audio " << i;

    // A map in the first pack and in every key frame's pack.
    const Bytes psm = ProgramStreamMap({{c.opt.video_type, 0xE0}, {c.opt.audio_type, 0xC0}});
    size_t with_map = 0;
    for (size_t i = 0; i < c.clip->frames.size(); ++i)
      with_map += i == 0 || (c.clip->frames[i].video && c.clip->frames[i].key);
    EXPECT_EQ(rec.maps.size(), with_map);
    for (const auto& m : rec.maps)
      EXPECT_EQ(m, (GotMap{Bytes(MapBody(psm).begin(), MapBody(psm).end()), true, true}));
  }
}

TEST(DecPSPackageTest, AnySplitOfThePayloadsGivesTheSameFrames) {
  const std::vector<MediaFrame> frames = {
      V(3600, Bytes(150, 0x11), true, 0),     A(3000, Bytes(40, 0xA1)),
      V(10800, Bytes(90, 0x22), false, 3600), A(5000, Bytes(40, 0xA2)),
      V(7200, Bytes(60, 0x33), false, 7200),  A(7000, Bytes(33, 0xA3)),
      V(14400, Bytes(80, 0x44), true, 10800), V(18000, Bytes(20, 0x55)),
  };
  const PackerOptions opt{.max_pes_body = 64, .stuffing = 2};
  const auto packs = PackStream(frames, opt);
  const Expected want = ExpectedFrames(frames, opt);

  const std::vector<Bytes>& base = packs;
  Bytes stream;
  for (const auto& p : base) Append(stream, p);
  // Splits inside the first pack start code lose the first pack; every other split only moves where a
  // pack boundary is seen, which does not change what comes out.
  for (size_t split = 4; split < stream.size(); ++split) {
    std::vector<Bytes> payloads;
    size_t off = 0;
    for (const auto& p : base) {
      if (split > off && split < off + p.size()) {
        payloads.emplace_back(p.begin(), p.begin() + (split - off));
        payloads.emplace_back(p.begin() + (split - off), p.end());
      } else {
        payloads.push_back(p);
      }
      off += p.size();
    }
    payloads.push_back(kFlush);
    EsRecorder rec;
    DecPSPackage d;
    d.SetEsHandler(&rec);
    FeedAll(d, payloads);
    ASSERT_EQ(rec.video, want.video) << "split at " << split;
    ASSERT_EQ(rec.audio, want.audio) << "split at " << split;
    ASSERT_EQ(rec.maps.size(), 2u) << "split at " << split;
  }
}

TEST(DecPSPackageTest, FrameIsHandedOnWhenTheNextPackIsTakenApart) {
  EsRecorder rec;
  DecPSPackage d;
  d.SetEsHandler(&rec);
  d.Feed(PackOf({SystemHeader(true), kMapVideoAudio, Pes(0xE0, Bytes{0, 0, 0, 1, 0x65}, 3600)}));
  EXPECT_TRUE(rec.order.empty());
  d.Feed(PackOf({Pes(0xE0, Bytes{0, 0, 0, 1, 0x41}, 7200)}));  // takes apart the first pack
  EXPECT_EQ(rec.order, (std::vector<char>{'m'}));
  d.Feed(kFlush);
  ASSERT_EQ(rec.video.size(), 1u);
  EXPECT_EQ(rec.video[0], (GotFrame{0x1B, {0, 0, 0, 1, 0x65}, 3600, 3600}));
}

// Devices set the RTP marker bit on the last packet of a frame's pack. Once the markers have
// proved to end packs, a marked pack is taken apart and its frame handed on at that packet instead
// of two packs later; markers that come mid-pack (some devices mark every packet) are never
// trusted. The frames are the same either way, and always whole.
TEST(DecPSPackageTest, MarkedPackGoesOutAtItsLastPacketOnceMarkersProveTrue) {
  std::vector<MediaFrame> frames;
  for (int i = 0; i < 10; ++i) frames.push_back(V(3600 * (i + 1), Bytes(3000 + 10 * i, uint8_t(0x10 + i)), i % 5 == 0));
  const PackerOptions opt{.has_audio = false};
  const auto packs = PackStream(frames, opt);
  enum Marks { kNone, kPackEnds, kEveryPacket, kPackEndsThenOneMidPack };
  struct Case {
    std::string name;
    Marks marks;
    std::vector<size_t> out_after_pack;  // frames handed on once pack k's last payload is fed
  };
  // Without trusted markers frame k is finished when pack k+1 is taken apart, at pack k+2's header.
  const std::vector<size_t> late = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<Case> cases = {
      {"no markers", kNone, late},
      // The markers of packs 0..2 are proved by the pack headers after them; from pack 3 on, each
      // frame goes out with its pack's last packet.
      {"markers at pack ends", kPackEnds, {0, 0, 1, 4, 5, 6, 7, 8, 9, 10}},
      {"a marker on every packet", kEveryPacket, late},
      // Trusted until pack 6, whose first packet is marked too: that pack waits, and so does
      // everything after it.
      {"one marker mid-pack", kPackEndsThenOneMidPack, {0, 0, 1, 4, 5, 6, 6, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsRecorder rec;
    DecPSPackage d;
    d.SetEsHandler(&rec);
    for (size_t k = 0; k < packs.size(); ++k) {
      const auto payloads = SplitPack(packs[k], 1400);
      ASSERT_GE(payloads.size(), 3u);
      for (size_t i = 0; i < payloads.size(); ++i) {
        const bool last = i + 1 == payloads.size();
        const bool marker = c.marks == kEveryPacket || (c.marks != kNone && last) ||
                            (c.marks == kPackEndsThenOneMidPack && k == 6 && i == 0);
        d.Feed(payloads[i], marker);
      }
      EXPECT_EQ(rec.video.size(), c.out_after_pack[k]) << "after pack " << k;
      // Its frame went out at the marker: until the next pack the demuxer holds no room for it.
      if (c.out_after_pack[k] == k + 1) {
        EXPECT_EQ(d.Capacity(), 0u) << "after pack " << k;
        EXPECT_EQ(d.video()->Buffer.capacity(), 0u) << "after pack " << k;
      }
    }
    // Every frame handed on is whole and in order.
    for (size_t i = 0; i < rec.video.size(); ++i) {
      ASSERT_EQ(rec.video[i], (GotFrame{opt.video_type, frames[i].data, uint32_t(frames[i].pts), uint32_t(frames[i].dts)}))
          << "frame " << i;
    }
  }
}

// A device that spreads each frame over two packs and marks the end of every pack: the markers
// never become trusted (the pack after a marker continues the frame), so no frame is cut.
TEST(DecPSPackageTest, MarkersOfFramesSpreadOverPacksAreNotTrusted) {
  EsRecorder rec;
  DecPSPackage d;
  d.SetEsHandler(&rec);
  std::vector<Bytes> halves;
  for (int i = 0; i < 8; ++i) {
    const Bytes first(1000, uint8_t(0x20 + i)), second(900, uint8_t(0x60 + i));
    const uint64_t pts = 3600 * uint64_t(i + 1);
    d.Feed(PackOf({kMapVideoAudio, Pes(0xE0, first, pts)}), true);
    d.Feed(PackOf({Pes(0xE0, second, std::nullopt)}), true);
    Bytes whole = first;
    Append(whole, second);
    halves.push_back(std::move(whole));
  }
  EXPECT_FALSE(d.MarkersTrusted());
  d.Feed(kFlush);
  ASSERT_EQ(rec.video.size(), 7u);  // the last frame waits for the next one, as without markers
  for (size_t i = 0; i < rec.video.size(); ++i) EXPECT_EQ(rec.video[i].data, halves[i]) << "frame " << i;
}

TEST(DecPSPackageTest, StreamJoinedMidPackStartsAtTheNextPackHeader) {
  const auto packs =
      PackStream({V(3600, Bytes(100, 1), true), V(7200, Bytes(100, 2), true), V(10800, Bytes(100, 3))},
                 {.has_audio = false});
  EsRecorder rec;
  DecPSPackage d;
  d.SetEsHandler(&rec);
  d.Feed(Bytes(packs[0].begin() + 5, packs[0].end()));
  EXPECT_EQ(d.Len(), 0u);
  FeedAll(d, Payloads({packs[1], packs[2]}, 1400));
  ASSERT_EQ(rec.video.size(), 1u);
  EXPECT_EQ(rec.video[0].pts, 7200u);
  ASSERT_EQ(rec.maps.size(), 1u);
  EXPECT_FALSE(rec.maps[0].has_audio);
  EXPECT_TRUE(rec.maps[0].has_video);
}

TEST(DecPSPackageTest, MapsReplaceOnlyTheStreamsTheyName) {
  EsRecorder rec;
  DecPSPackage d;
  d.SetEsHandler(&rec);
  const Bytes video_only = ProgramStreamMap({{0x1B, 0xE0}});
  const Bytes hevc = ProgramStreamMap({{0x24, 0xE0}});
  const Bytes g711 = ProgramStreamMap({{0x90, 0xC0}});
  FeedAll(d,
          {
              PackOf({video_only, Pes(0xE0, Bytes{'A'}, 3600), Pes(0xC0, Bytes{'x'}, 1000)}),  // no audio yet
              PackOf({kMapVideoAudio, Pes(0xE0, Bytes{'B'}, 7200), Pes(0xC0, Bytes{'a'}, 3600)}),  // A stays
              PackOf({Pes(0xE0, Bytes{'C'}, 10800)}),
              PackOf({Pes(0xC0, Bytes{'b'}, 5400)}),
              PackOf({hevc, Pes(0xE0, Bytes{'D'}, 14400)}),  // C is dropped; audio b stays pending
              PackOf({Pes(0xE0, Bytes{'E'}, 18000), Pes(0xC0, Bytes{'c'}, 9000)}),
              PackOf({g711, Pes(0xC0, Bytes{'d'}, 12600)}),  // c is dropped
              PackOf({Pes(0xC0, Bytes{'e'}, 16200)}),
              kFlush,
          });
  // Repeating a stream's type keeps its pending frame; a new type starts over.
  EXPECT_EQ(rec.video,
            (std::vector<GotFrame>{
                {0x1B, {'A'}, 3600, 3600}, {0x1B, {'B'}, 7200, 7200}, {0x24, {'D'}, 14400, 14400}}));
  EXPECT_EQ(rec.audio,
            (std::vector<GotFrame>{
                {0x0F, {'a'}, 3600, 3600}, {0x0F, {'b'}, 5400, 5400}, {0x90, {'d'}, 12600, 12600}}));
  ASSERT_EQ(rec.maps.size(), 4u);
  EXPECT_EQ(rec.maps[0],
            (GotMap{Bytes(MapBody(video_only).begin(), MapBody(video_only).end()), false, true}));
  EXPECT_TRUE(rec.maps[1].has_audio && rec.maps[1].has_video);
  EXPECT_TRUE(rec.maps[2].has_audio && rec.maps[2].has_video);  // audio kept from the earlier map
  EXPECT_EQ(rec.maps[3].data, Bytes(MapBody(g711).begin(), MapBody(g711).end()));
}

TEST(DecPSPackageTest, ProgramStreamMapFields) {
  struct Case {
    std::string name;
    Bytes map_body;  // after the 16-bit length
    int video_type;  // -1: no video stream
    int audio_type;
    bool ok;
  };
  auto body = [](const Bytes& psm) { return Bytes(psm.begin() + 6, psm.end()); };
  const std::vector<Case> cases = {
      {"video and audio", body(ProgramStreamMap({{0x1B, 0xE0}, {0x90, 0xC0}})), 0x1B, 0x90, true},
      {"with descriptors", body(ProgramStreamMap({{0x24, 0xE0, {5, 2, 'x', 'y'}}, {0x0F, 0xC0}}, {9, 1, 0})),
       0x24, 0x0F, true},
      {"other ids ignored, last entry wins",
       body(ProgramStreamMap({{0x06, 0xBD}, {0x1B, 0xE1}, {0x24, 0xEF}, {0x91, 0xDF}})), 0x24, 0x91, true},
      {"entry without its info length", {0xE0, 0xFF, 0, 0, 0, 6, 0x1B, 0xE0}, 0x1B, -1, true},
      {"walk stops at the declared map length",
       {0xE0, 0xFF, 0, 0, 0, 4, 0x1B, 0xE0, 0, 0, 0x0F, 0xC0, 0, 0},
       0x1B,
       -1,
       true},
      {"empty map", {0xE0, 0xFF, 0, 0, 0, 0}, -1, -1, true},
      {"too short", {0xE0, 0xFF, 0}, -1, -1, false},
      {"info length past the end", {0xE0, 0xFF, 0, 9, 1, 2, 3}, -1, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsRecorder rec;
    DecPSPackage d;
    d.SetEsHandler(&rec);
    Bytes packet{
        0, 0, 1, 0xBC, static_cast<uint8_t>(c.map_body.size() >> 8), static_cast<uint8_t>(c.map_body.size())};
    Append(packet, c.map_body);
    Error err = ReadPack(d, PackOf({packet}));
    EXPECT_EQ(d.video() ? d.video()->Type : -1, c.video_type);
    EXPECT_EQ(d.audio() ? d.audio()->Type : -1, c.audio_type);
    if (c.ok) {
      EXPECT_TRUE(err.Is(ErrEndOfData)) << err.text();
      ASSERT_EQ(rec.maps.size(), 1u);
      EXPECT_EQ(rec.maps[0], (GotMap{c.map_body, c.audio_type >= 0, c.video_type >= 0}));
    } else {
      EXPECT_TRUE(err.Is(ErrBadProgramStreamMap)) << err.text();
      EXPECT_TRUE(rec.maps.empty());
    }
  }
}

TEST(DecPSPackageTest, DamagedPacksEndWithAnErrorAndKeepWhatCameBefore) {
  const Bytes pes_a = Pes(0xE0, Bytes{'a'}, 3600);
  const Bytes pes_b = Pes(0xE0, Bytes{'b'}, 7200);
  Bytes short_pes{0, 0, 1, 0xE0, 0, 4, 0x80, 0x80, 5, 0x21};  // header data runs past the packet
  Bytes truncated = Pes(0xE0, Bytes(50, 'c'), 10800);
  truncated.resize(30);
  Bytes truncated_padding{0, 0, 1, 0xBE, 0x10, 0x00, 0xFF, 0xFF};
  Bytes system_header = SystemHeader(true);
  struct Case {
    std::string name;
    Bytes pack;
    Error want;
    size_t frames;  // finished with the next pack
  };
  const std::vector<Case> cases = {
      {"header only", PackHeader(0), ErrEndOfData, 0},
      {"missing stuffing", Cut(PackHeader(0, 7), 3), ErrEndOfData, 0},
      {"cut inside the pack header", Bytes(kFlush.begin(), kFlush.begin() + 10), ErrEndOfData, 0},
      {"whole packets", PackOf({system_header, kMapVideoAudio, pes_a, pes_b}), ErrEndOfData, 2},
      {"pes shorter than its header", PackOf({kMapVideoAudio, pes_a, short_pes, pes_b}), ErrShortBuffer, 1},
      {"pes cut by the end of the pack", PackOf({kMapVideoAudio, pes_a, pes_b, truncated}), ErrEndOfData, 2},
      {"padding cut by the end of the pack", PackOf({kMapVideoAudio, pes_a, truncated_padding, pes_b}),
       ErrEndOfData, 1},
      {"second pack inside the bytes", PackOf({kMapVideoAudio, pes_a, PackHeader(5, 2), pes_b}), ErrEndOfData,
       2},
      {"garbage start code", PackOf({kMapVideoAudio, pes_a, Bytes{0x47, 0x40, 0x11, 0x10}, pes_b}),
       ErrEndOfData, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsRecorder rec;
    DecPSPackage d;
    d.SetEsHandler(&rec);
    Error err = ReadPack(d, c.pack);
    EXPECT_TRUE(err.Is(c.want)) << err.text();
    // The pending frame comes out with the next good pack.
    d.Reset();
    d.Feed(kFlush);
    d.Feed(PackOf({Pes(0xE0, Bytes{'z'}, 99999)}));
    d.Feed(kFlush);
    EXPECT_EQ(rec.video.size(), c.frames);
  }
}

TEST(DecPSPackageTest, DamageIsConfinedToItsPack) {
  const Clip& clip = H264AacClip();
  const PackerOptions opt;
  const auto packs = PackStream(clip.frames, opt);
  const Expected all = ExpectedFrames(clip.frames, opt);
  // A large video pack in the middle (several RTP payloads) and the video frame it carries.
  size_t victim = 0;
  for (size_t i = 1; i < packs.size(); ++i) {
    if (clip.frames[i].video && packs[i].size() > 3 * 1400 && i + 1 < packs.size()) {
      victim = i;
      break;
    }
  }
  ASSERT_GT(victim, 0u);
  std::vector<GotFrame> want_video;
  for (const auto& f : all.video) {
    if (f.pts != static_cast<uint32_t>(clip.frames[victim].pts)) want_video.push_back(f);
  }
  ASSERT_EQ(want_video.size() + 1, all.video.size());

  struct Case {
    std::string name;
    std::function<void(DecPSPackage&, const Bytes& pack)> feed_victim;
  };
  const std::vector<Case> cases = {
      {"lost payload inside the pack",
       [](DecPSPackage& d, const Bytes& pack) {
         auto parts = SplitPack(pack, 1400);
         parts.erase(parts.begin() + 1);
         FeedAll(d, parts);
       }},
      {"gap noticed by the owner",
       [](DecPSPackage& d, const Bytes& pack) {
         auto parts = SplitPack(pack, 1400);
         d.Feed(parts[0]);
         d.Reset();
         for (size_t i = 2; i < parts.size(); ++i) d.Feed(parts[i]);
       }},
      {"pes start code garbled",
       [](DecPSPackage& d, const Bytes& pack) {
         Bytes bad = pack;
         for (size_t i = bad.size() - 1; i >= 3; --i) {  // the last video PES start code
           if (bad[i - 3] == 0 && bad[i - 2] == 0 && bad[i - 1] == 1 && bad[i] == 0xE0) {
             bad[i] = 0xE5;
             break;
           }
         }
         FeedAll(d, SplitPack(bad, 1400));
       }},
      {"junk pack after it",
       [](DecPSPackage& d, const Bytes& pack) {
         auto parts = SplitPack(pack, 1400);
         parts.pop_back();  // the frame's pack loses its tail
         FeedAll(d, parts);
         std::mt19937 rng(7);
         Bytes junk = PackHeader(1);
         for (int i = 0; i < 3000; ++i) junk.push_back(static_cast<uint8_t>(rng()));
         FeedAll(d, SplitPack(junk, 1400));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsRecorder rec;
    DecPSPackage d;
    d.SetEsHandler(&rec);
    for (size_t i = 0; i < packs.size(); ++i) {
      if (i == victim) {
        c.feed_victim(d, packs[i]);
      } else {
        FeedAll(d, SplitPack(packs[i], 1400));
      }
    }
    d.Feed(kFlush);
    EXPECT_EQ(rec.video, want_video);
    EXPECT_EQ(rec.audio, all.audio);
  }
}

TEST(DecPSPackageTest, OversizedPackIsDropped) {
  EsRecorder rec;
  DecPSPackage d;
  d.SetEsHandler(&rec);
  const Bytes big(60000, 0x5A);
  d.Feed(PackOf({kMapVideoAudio, Pes(0xE0, Bytes{'a'}, 3600)}));
  d.Feed(PackOf({Pes(0xE0, Bytes(100, 'b'), 7200)}));
  for (size_t n = 0; n <= DecPSPackage::kMaxPackSize / big.size(); ++n) d.Feed(big);
  EXPECT_EQ(d.Len(), 0u);
  d.Feed(big);  // the rest of the oversized pack is not collected
  EXPECT_EQ(d.Len(), 0u);
  d.Feed(PackOf({Pes(0xE0, Bytes{'c'}, 10800)}));
  d.Feed(PackOf({Pes(0xE0, Bytes{'d'}, 14400)}));
  d.Feed(kFlush);
  // The pack of 'b' was never taken apart; 'a' waited in the assembler until 'c' finished it.
  EXPECT_EQ(rec.video, (std::vector<GotFrame>{{0x1B, {'a'}, 3600, 3600}, {0x1B, {'c'}, 10800, 10800}}));
}

TEST(DecPSPackageTest, NoHandlerNoMapNothingHandedOn) {
  DecPSPackage quiet;  // no handler: frames are assembled and discarded
  FeedAll(quiet, Payloads(PackStream(H264AacClip().frames), 1400));
  ASSERT_TRUE(quiet.video().has_value());

  EsRecorder rec;
  DecPSPackage d;
  d.SetEsHandler(&rec);
  FeedAll(d, {PackOf({Pes(0xE0, Bytes{'a'}, 1), Pes(0xC0, Bytes{'b'}, 1)}),
              PackOf({Pes(0xE0, Bytes{'c'}, 2)}), kFlush});
  EXPECT_TRUE(rec.order.empty());
}

// ffmpeg, as an independent decoder, reads back the demuxed access units and ADTS frames.
TEST(DecPSPackageTest, FfprobeDecodesTheDemuxedStreams) {
  const Clip& clip = H264AacClip();
  EsRecorder rec;
  DecPSPackage d;
  d.SetEsHandler(&rec);
  FeedAll(d, Payloads(PackStream(clip.frames), 1400));
  const std::string dir = TempDir();
  std::ofstream v(dir + "/out.h264", std::ios::binary), a(dir + "/out.aac", std::ios::binary);
  for (const auto& f : rec.video) v.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  for (const auto& f : rec.audio) a.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  v.close();
  a.close();
  auto count = [](const std::string& file) {
    return std::stoul(
        RunCommand("ffprobe -v error -count_frames -select_streams 0 -show_entries "
                   "stream=nb_read_frames -of csv=p=0 " +
                   file));
  };
  EXPECT_EQ(count(dir + "/out.h264"), clip.video_count - 1);
  EXPECT_EQ(count(dir + "/out.aac"), clip.audio_count - 1);
}
