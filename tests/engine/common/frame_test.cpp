/*
 * Checks how frames are split, stored and written. The Annex B tests cut byte streams into units,
 * and the last one compares the vector searches with the portable one on the same data. The frame
 * tests fill an AVFrame, write it out, share it with another and reset it. RTP packets are taken
 * both ways: parsed from raw bytes, and assembled from a small prefix and slices of a unit.
 */
#include "engine/common/frame.h"

#include <gtest/gtest.h>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace frame_test_cases {

using namespace engine;
using namespace engine::common;

namespace {
// Lets the tables use plain ints. Pointers to int can't be bytes, so the braces pick the range
// constructor, which converts each element.
std::vector<uint8_t> V(std::initializer_list<int> b) { return {b.begin(), b.end()}; }
// The callback reports offset and length within s; the copies let whole unit lists be compared
// with ==.
std::vector<std::vector<uint8_t>> Units(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  ForEachAnnexBUnit(s, [&](size_t off, size_t len) { out.emplace_back(s.begin() + long(off), s.begin() + long(off + len)); });
  return out;
}
}  // namespace

TEST(AnnexBTest, UnitsBetweenThreeAndFourByteStartCodes) {
  // In the trailing zeros row four zeros stand before the 1: three belong to the start code and
  // the extra one goes, as do the two at the very end. Zeros followed by 3 stay, since they are
  // part of the unit's data.
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<std::vector<uint8_t>> want;
  } cases[] = {
      {"four byte codes", V({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}), {V({0x67, 1}), V({0x68, 2})}},
      {"three byte code mid unit list", V({0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 9, 9}), {V({0x06, 5}), V({0x65, 9, 9})}},
      {"trailing zeros dropped", V({0, 0, 1, 0x41, 7, 0, 0, 0, 0, 1, 0x41, 8, 0, 0}), {V({0x41, 7}), V({0x41, 8})}},
      {"no start code", V({0x65, 1, 2}), {V({0x65, 1, 2})}},
      {"bytes before the first code", V({9, 9, 0, 0, 1, 0x65}), {V({9, 9}), V({0x65})}},
      {"empty units skipped", V({0, 0, 1, 0, 0, 1, 0x65}), {V({0x65})}},
      {"only a start code", V({0, 0, 0, 1}), {}},
      {"empty", V({}), {}},
      {"escaped zeros are data", V({0, 0, 1, 0x65, 0, 0, 3, 1, 5}), {V({0x65, 0, 0, 3, 1, 5})}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Units(c.in), c.want);
  }
}

TEST(AnnexBTest, SplitAnnexBByDelimiter) {
  std::vector<std::vector<uint8_t>> got;
  // The input opens with the delimiter and later has two in a row; the empty parts at both places
  // are not reported.
  auto in = V({0, 0, 0, 1, 1, 2, 0, 0, 0, 1, 0, 0, 0, 1, 3});
  uint8_t d[] = {0, 0, 0, 1};
  SplitAnnexB(std::span<const uint8_t>(in), [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); }, d);
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{V({1, 2}), V({3})}));
}

TEST(AVFrameTest, ResetAssignAndViews) {
  AVFrame f;
  f.IFrame = true;
  f.PTS = 9000;
  f.DTS = 6000;
  f.ParamSets = std::make_shared<ParamaterSets>(ParamaterSets{{V({0x67, 1}), V({0x68, 2})}});
  auto& unit = f.AUList.PushNew();
  unit.Push(util::Buffer::CopyOf(V({0x65, 0xaa})));
  unit.Push(util::Buffer::CopyOf(V({0xbb})));
  // The bytes were pushed through the reference to the unit, so the list's own total is raised by
  // hand: 2 + 1 = 3. ByteLength of the copy below relies on it.
  f.AUList.Grow(3);
  std::vector<uint8_t> annexb;
  util::VectorWriter w(annexb);
  // 19 = (4 + 2) + (4 + 2) + (4 + 3): the parameter sets go first, and the two buffers of the unit
  // share one start code.
  EXPECT_EQ(*f.WriteAnnexBTo(w), 19u);
  EXPECT_EQ(annexb, V({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 0xaa, 0xbb}));

  AVFrame copy;
  copy.Assign(f);
  EXPECT_EQ(copy.PTS, 9000);
  EXPECT_TRUE(copy.IFrame);
  EXPECT_EQ(copy.AUList.ByteLength, 3u);
  EXPECT_EQ(copy.AUList[0].Front().data(), unit.Front().data());  // shares the bytes

  util::BLL body;
  body.Push(util::Buffer::CopyOf(V({0x17, 1, 0, 0, 0})));
  // A time of 0 is stored as 1 ms, which keeps a stamped frame apart from a reset one, whose
  // Timestamp is 0.
  f.WriteAVCC(0, std::move(body));
  EXPECT_EQ(f.Timestamp, std::chrono::milliseconds(1));
  EXPECT_EQ(f.BytesIn, 5);
  EXPECT_EQ(f.AVCC.ByteLength, 5u);
  auto scratch = f.Scratch(3000);
  EXPECT_EQ(scratch.size(), 3000u);

  f.Reset();
  EXPECT_FALSE(f.IFrame);
  EXPECT_EQ(f.PTS, 9000);  // times stay
  EXPECT_EQ(f.Timestamp.count(), 0);
  EXPECT_TRUE(f.AUList.Empty());
  EXPECT_TRUE(f.AVCC.Empty());
  EXPECT_FALSE(f.ParamSets);
}

TEST(RTPFrameTest, ParsedAndBuiltPackets) {
  // Twelve header bytes with sequence number 5, then the payload. 0x7c & 0x1f = 28 marks a
  // fragment of a larger unit.
  auto raw = util::Buffer::CopyOf(V({0x80, 0xe0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 1, 0x7c, 0x85, 1, 2}));
  RTPFrame r;
  ASSERT_TRUE(r.Unmarshal(raw).ok());
  EXPECT_EQ(r.H264Type(), 28);
  EXPECT_EQ(r.PayloadLen(), 4u);
  EXPECT_EQ(r.Packet.Payload.data(), raw.data() + 12);  // a view of the bytes handed in
  RTPFrame c = r.Clone();
  // Unlike the parsed packet, the clone has bytes of its own, so it doesn't depend on raw.
  EXPECT_NE(c.Packet.Payload.data(), r.Packet.Payload.data());
  EXPECT_EQ(std::vector<uint8_t>(c.Raw.Bytes().begin(), c.Raw.Bytes().end()),
            std::vector<uint8_t>(raw.Bytes().begin(), raw.Bytes().end()));

  uint8_t unit[] = {0x41, 9, 9};
  RTPFrame b;
  b.Packet.SequenceNumber = 7;
  // The prefix replaces the unit's header byte 0x41: 0x5c keeps its upper bits with type 28, and
  // 0x81 holds the start bit and the original type 1. The slice therefore begins at unit + 1, and
  // the payload is 2 + 2 bytes.
  b.Prefix = {0x5c, 0x81};
  b.PrefixLen = 2;
  b.Slices.emplace_back(unit + 1, 2);
  EXPECT_EQ(b.PayloadLen(), 4u);
  EXPECT_EQ(b.H264Type(), 28);
  auto wire = b.Marshal();
  EXPECT_EQ(std::vector<uint8_t>(wire.Bytes().begin() + 12, wire.Bytes().end()), V({0x5c, 0x81, 9, 9}));
  EXPECT_EQ(wire[3], 7);
}

TEST(AnnexBTest, VectorScanAgreesWithThePortableOne) {
  // Random bytes with start codes and near misses at every offset around the vector widths.
  std::vector<uint8_t> s(5000);
  // A fixed seed and wrapping 32-bit arithmetic give the same bytes on each run, so a failure can
  // be repeated.
  uint32_t x = 12345;
  for (auto& b : s) {
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 16);
  }
  // Neighbouring positions overwrite each other on purpose of the data: writing at 0 and then at 1
  // leaves 0 0 0 1, a four-byte code. The last position, 4995, ends at 4997, inside the buffer.
  for (size_t at : {0u, 1u, 15u, 31u, 32u, 33u, 62u, 63u, 64u, 65u, 127u, 128u, 1000u, 4995u}) {
    s[at] = 0, s[at + 1] = 0, s[at + 2] = 1;
  }
  for (size_t at : {200u, 263u, 2047u}) s[at] = 0, s[at + 1] = 0, s[at + 2] = 2;  // 00 00 02: no code
  s[3000] = 0, s[3001] = 0, s[3002] = 0, s[3003] = 1;
  for (size_t from = 0; from < 200; ++from) {
    size_t from_end = s.size() - from;
    // Starts near the front vary the alignment, while starts near the end leave tails of 0 to 199
    // bytes, including the empty one.
    for (size_t start : {from, from_end}) {
      // 9 is no start code length, so the comparison also shows when one search writes the length
      // and another leaves it alone.
      size_t want_len = 9;
      size_t want = FindStartCodeWith(0, s, start, want_len);
      for (int level : {1, 2}) {
        size_t len = 9;
        ASSERT_EQ(FindStartCodeWith(level, s, start, len), want) << start << " level " << level;
        ASSERT_EQ(len, want_len) << start;
      }
      size_t len = 9;
      ASSERT_EQ(FindStartCode(s, start, len), want);
    }
  }
  size_t len;
  EXPECT_EQ(FindStartCode(s, 2999, len), 3000u);
  EXPECT_EQ(len, 4u);
}

}  // namespace frame_test_cases
