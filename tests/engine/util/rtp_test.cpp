/*
 * Feeds hand-made sequence numbers, timestamps and bytes to the RTP helpers and compares the
 * results with worked values. The reorder tests push items by 16-bit sequence number: the next one
 * comes straight back, an early one is parked until Pop(), and a repeat or late one goes to
 * OnDrop. Other tests cover decode times estimated from presentation times, a CRC checked while
 * reading, and integers read in either byte order. The packet tests parse RTP headers, refuse
 * malformed ones and write packets back to bytes.
 */
#include "engine/util/bits/be_reader.h"
#include "engine/util/crc32_reader.h"
#include "engine/util/dts_estimator.h"
#include "engine/util/rtp_packet.h"
#include "engine/util/rtp_reorder.h"

#include <gtest/gtest.h>

#include <optional>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace rtp_test_cases {

using namespace engine::util;

namespace {
// Takes ints so that tests can list hex and character literals without casts. The braces select
// the iterator-range constructor, since pointers do not convert to bytes.
std::vector<uint8_t> V(std::initializer_list<int> b) { return {b.begin(), b.end()}; }
}  // namespace

// Total counts each push, including the two refused ones. Clear() hands the parked 6 to OnDrop
// without raising Drop, which counts only repeats, late items and items the window skipped.
TEST(RTPReorderTest, OutOfOrderAndPop) {
  RTPReorder<int> r;
  std::vector<int> dropped;
  r.OnDrop = [&](int&& v) { dropped.push_back(v); };
  EXPECT_EQ(r.Push(1, 1), 1);
  EXPECT_EQ(r.Push(3, 3), std::nullopt);
  EXPECT_EQ(r.Push(2, 2), 2);
  EXPECT_EQ(r.Pop(), 3);
  EXPECT_EQ(r.Pop(), std::nullopt);
  EXPECT_EQ(r.Push(3, 33), std::nullopt);  // repeat
  EXPECT_EQ(r.Push(2, 22), std::nullopt);  // late
  EXPECT_EQ(r.Drop, 2u);
  EXPECT_EQ(r.Total, 5u);
  EXPECT_EQ(dropped, (std::vector<int>{33, 22}));
  EXPECT_EQ(r.Push(6, 6), std::nullopt);
  r.Clear();  // parked items are handed back, not lost
  EXPECT_EQ(dropped, (std::vector<int>{33, 22, 6}));
  EXPECT_EQ(r.Drop, 2u);
}

// TakeInOrder() advances the window for an item the caller already holds, so nothing is stored or
// returned. Only a successful take adds to Total: two pushes and two takes make 4, while the three
// refusals leave no trace.
TEST(RTPReorderTest, TakeInOrderOnlyForTheNextSequence) {
  RTPReorder<int> r;
  std::vector<int> dropped;
  r.OnDrop = [&](int&& v) { dropped.push_back(v); };
  EXPECT_FALSE(r.TakeInOrder(1)) << "the first item sets the window: it goes through Push";
  EXPECT_EQ(r.Push(1, 1), 1);
  EXPECT_TRUE(r.TakeInOrder(2));
  EXPECT_FALSE(r.TakeInOrder(2)) << "a repeat";
  EXPECT_FALSE(r.TakeInOrder(4)) << "ahead of the next";
  EXPECT_EQ(r.Push(4, 4), std::nullopt);
  EXPECT_TRUE(r.TakeInOrder(3));
  EXPECT_EQ(r.Pop(), 4) << "what was parked behind it follows";
  EXPECT_EQ(r.LastSeq(), 4);
  EXPECT_EQ(r.Total, 4u);
  EXPECT_EQ(r.Drop, 0u);
  r.Push(6, 6);
  r.Push(5, 5);  // delivered, 6 still parked
  EXPECT_EQ(r.Pop(), 6);
  EXPECT_EQ(r.Push(8, 88), std::nullopt);
  EXPECT_EQ(r.Push(7, 7), 7);
  // Taking 8 from outside makes the parked 88 a duplicate; it must go to OnDrop there, or the
  // Pop() below would deliver sequence 8 twice.
  EXPECT_TRUE(r.TakeInOrder(8)) << "the parked copy of 8 is a repeat now";
  EXPECT_EQ(dropped, (std::vector<int>{88}));
  EXPECT_EQ(r.Pop(), std::nullopt);
}

// Distances are taken modulo 65536, so 0 directly follows 65535 and the wrap causes no drop.
TEST(RTPReorderTest, SequenceWrapsAndFarBehindCountsAsAhead) {
  RTPReorder<int> r;
  EXPECT_EQ(r.Push(65534, 1), 1);
  EXPECT_EQ(r.Push(65535, 2), 2);
  EXPECT_EQ(r.Push(0, 3), 3);
  EXPECT_EQ(r.Push(1, 4), 4);
  EXPECT_EQ(r.Drop, 0u);
  // 40,000 behind is 25,536 ahead: too far to follow on one packet's word.
  EXPECT_EQ(r.Push(uint16_t(1 - 40000), 5), std::nullopt);
  EXPECT_EQ(r.LastSeq(), 1);
  EXPECT_EQ(r.Push(2, 6), 6);
}

TEST(RTPReorderTest, FarAheadFlushesTheWindow) {
  RTPReorder<int> r;  // window of 50
  r.Push(0, 0);
  // The distances from 0 run from 2 to 50, so all five just fit the window; 1 is missing, which
  // keeps them parked.
  for (uint16_t s : {2, 3, 10, 49, 50}) EXPECT_EQ(r.Push(s, s), std::nullopt);
  // 100 ahead: everything parked from 2 to 49 is skipped (dropped); 50 leaves with the last
  // advance and is delivered; 100 parks in the last slot.
  EXPECT_EQ(r.Push(100, 100), 50);
  EXPECT_EQ(r.Drop, 4u);
  EXPECT_EQ(r.LastSeq(), 50);
  EXPECT_EQ(r.Pop(), std::nullopt);
  // Much further ahead than two windows: the same outcome in one step.
  EXPECT_EQ(r.Push(1000, 1000), std::nullopt);
  EXPECT_EQ(r.Drop, 5u);
  // The newest item takes the last slot, so the window's position becomes 1000 - 50 = 950. The 100
  // still parked from before is skipped and makes the fifth drop.
  EXPECT_EQ(r.LastSeq(), 950);
  // Each of these is the next in turn and comes straight back, which leaves only 1000 parked for
  // the final Pop().
  for (int s = 951; s < 1000; ++s) {
    auto out = r.Push(uint16_t(s), s);
    EXPECT_EQ(out, s);
  }
  EXPECT_EQ(r.Pop(), 1000);
}

// A spoofed or stray far-off sequence number is ignored; a source that really moved to a new base
// (a camera restart) is followed once two consecutive packets confirm it (RFC 3550 A.1).
TEST(RTPReorderTest, FarSequenceNeedsConfirmationBeforeTheWindowMoves) {
  auto seqs = [](int from, int to) {
    std::vector<int> v;
    for (int s = from; s <= to; ++s) v.push_back(s);
    return v;
  };
  auto cat = [](std::vector<std::vector<int>> parts) {
    std::vector<int> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Case {
    const char* name;
    std::vector<int> in;
    std::vector<int> want;
    uint32_t resyncs;
  };
  // After a restart the first packet of the new base is missing from the wanted output: 40000 is
  // only remembered, and 40001 confirms the move and is delivered first. In the last case 2000
  // moves the window at once to 1950, so 6 looks far behind, 7 confirms the return, and both 6 and
  // the parked 2000 are lost.
  const Case cases[] = {
      {"one far ahead", cat({seqs(1, 5), {30000}, seqs(6, 10)}), seqs(1, 10), 0},
      {"one far behind", cat({seqs(1000, 1005), {3}, seqs(1006, 1010)}), seqs(1000, 1010), 0},
      {"a late packet is no restart", cat({seqs(1, 5), {3}, seqs(6, 8)}), seqs(1, 8), 0},
      {"restart ahead", cat({seqs(1, 5), seqs(40000, 40005)}), cat({seqs(1, 5), seqs(40001, 40005)}), 1},
      {"restart behind", cat({seqs(1000, 1005), seqs(3, 6)}), cat({seqs(1000, 1005), seqs(4, 6)}), 1},
      {"restart across the wrap", cat({seqs(30000, 30003), {65534, 65535, 0, 1}}), cat({seqs(30000, 30003), {65535, 0, 1}}), 1},
      // A jump the window follows at once (a burst loss) is undone by the stream behind it.
      {"one stray jump the window followed", cat({seqs(1, 5), {2000}, seqs(6, 10)}), cat({seqs(1, 5), seqs(7, 10)}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RTPReorder<int> r;
    std::vector<int> got;
    for (int s : c.in) {
      // Draining with Pop() after each push keeps the output in delivery order, because one
      // arrival can release several parked items.
      if (auto out = r.Push(uint16_t(s), s)) got.push_back(*out);
      while (auto next = r.Pop()) got.push_back(*next);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.Resync, c.resyncs);
  }
}

TEST(RTPReorderTest, WindowLengthFromSetting) {
  // The length is a global setting, so it is set before the buffer is built and put back to 50 at
  // the end for the other tests. The checks between are EXPECT, not ASSERT, because an ASSERT
  // returns early and would skip the restore.
  RTPReorderBufferLen = 3;
  RTPReorder<int> r;
  r.Push(10, 10);
  EXPECT_EQ(r.Push(13, 13), std::nullopt);  // delta 3 fits
  EXPECT_EQ(r.Push(14, 14), std::nullopt);  // window moves to 11 (empty), 14 parks last
  EXPECT_EQ(r.LastSeq(), 11);
  // 12 closes the gap after the empty place of 11, so 13 and then 14 become ready for Pop().
  EXPECT_EQ(r.Push(12, 12), 12);
  EXPECT_EQ(r.Pop(), 13);
  EXPECT_EQ(r.Pop(), 14);
  RTPReorderBufferLen = 50;
}

// A presentation time below an earlier one must not pull the decode time back: after 9000, the
// frames at 3000 and 6000 also get 9000. In the "ipbb" row 21000 comes out as 12000 too, below the
// 15000 and 18000 that follow it. A large jump, as from 9000 to 900000, is taken over as it is.
TEST(DTSEstimatorTest, Sequences) {
  struct Case {
    const char* name;
    std::vector<uint32_t> pts, dts;
  } cases[] = {
      {"in order", {0, 3000, 6000}, {0, 3000, 6000}},
      {"b-frames", {0, 9000, 3000, 6000}, {0, 9000, 9000, 9000}},
      {"ipbb", {3000, 12000, 6000, 9000, 21000, 15000, 18000},
       {3000, 12000, 12000, 12000, 12000, 12000, 12000}},
      {"jump restarts", {3000, 6000, 9000, 900000, 903000}, {3000, 6000, 9000, 900000, 903000}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DTSEstimator e;
    std::vector<uint32_t> got;
    for (auto p : c.pts) got.push_back(e.Feed(p));
    EXPECT_EQ(got, c.dts);
    // Equal neighbours are allowed; only a step backwards fails.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i], got[i - 1]);
  }
}

TEST(Crc32ReaderTest, TableAndCheck) {
  EXPECT_EQ(Crc32_Table[1], 0x77073096u);
  std::vector<uint8_t> msg = V({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  // The running value is used as it is, without a final inversion; that is what makes message plus
  // CRC come out as 0.
  uint32_t crc = UpdateCrc32(0, msg);
  // Appended little-endian, the running value over message and CRC comes out 0.
  for (int i = 0; i < 4; ++i) msg.push_back(uint8_t(crc >> (8 * i)));
  SpanReader src(msg);
  Crc32Reader r(src);
  uint8_t body[9];
  // Reading the nine bytes through the reader feeds them into its CRC; the check then consumes the
  // four appended bytes.
  ASSERT_TRUE(ReadFull(r, body).ok());
  EXPECT_TRUE(r.ReadCrc32UIntAndCheck().ok());
  // One flipped bit is enough to leave a remainder other than 0, which the error text then
  // reports.
  msg[0] ^= 1;
  SpanReader src2(msg);
  Crc32Reader r2(src2);
  ReadFull(r2, body);
  auto err = r2.ReadCrc32UIntAndCheck();
  EXPECT_EQ(err.text().rfind("crc32(", 0), 0u);
  EXPECT_NE(err.text().find(") != 0"), std::string::npos);
}

TEST(BigEndianReaderTest, Widths) {
  auto src = V({1, 2, 3, 4, 5, 6});
  SpanReader r(src);
  EXPECT_EQ(*bits::ReadByteToUint48(r), 0x010203040506ull);
  SpanReader r2(src);
  // Passing false reads little-endian, so bytes 1, 2, 3 give 0x030201; the next read, without the
  // flag, is big-endian again.
  EXPECT_EQ(*bits::ReadByteToUint24(r2, false), 0x030201u);
  EXPECT_EQ(*bits::ReadByteToUint16(r2), 0x0405u);
  // One byte is left of the four needed, which is an unexpected end; a source with no byte at all
  // gives the plain end-of-file error instead.
  EXPECT_TRUE(bits::ReadByteToUint32(r2).error().Is(ErrUnexpectedEOF));
  SpanReader empty(std::span<const uint8_t>{});
  EXPECT_TRUE(bits::ReadByteToUint8(empty).error().Is(ErrEOF));
  SpanReader r3(src);
  EXPECT_EQ(*bits::ReadByteToUint40(r3), 0x0102030405ull);
}

// Packets typed from the RFC 3550 5.1 header layout and the RFC 8285 element formats.
TEST(RTPPacketTest, ParsesHeaderCsrcExtensionPadding) {
  // The bits of 0xb2 are version 2, padding, extension and a CSRC count of 2; 0xe0 is the marker
  // bit plus payload type 96. In a one-byte element header the low four bits hold the length minus
  // one, so 0x10 has one data byte and 0x22 has three.
  auto raw = V({0xb2, 0xe0, 0x12, 0x34, 0x00, 0x01, 0x5f, 0x90, 0xde, 0xad, 0xbe, 0xef,  // V2 P X CC=2 M PT96
                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,                          // CSRC
                0xbe, 0xde, 0x00, 0x02,                                                  // one-byte profile, 2 words
                0x10, 0xaa, 0x22, 0xbb, 0xcc, 0xdd, 0x00, 0x00,                          // id1 len1, id2 len3, pad
                0x65, 0x01, 0x02,                                                        // payload
                0x00, 0x02});                                                            // padding 2
  RTPPacket p;
  ASSERT_TRUE(p.Unmarshal(raw).ok());
  EXPECT_TRUE(p.Marker);
  EXPECT_EQ(p.PayloadType, 96);
  EXPECT_EQ(p.SequenceNumber, 0x1234);
  EXPECT_EQ(p.Timestamp, 90000u);
  EXPECT_EQ(p.SSRC, 0xdeadbeefu);
  EXPECT_EQ(p.CSRCCount, 2);
  EXPECT_EQ(p.CSRC[1], 2u);
  EXPECT_EQ(p.ExtensionProfile, 0xbede);
  // The packet's last byte gives the padding length and counts itself, so 00 02 is all padding and
  // the payload keeps three bytes.
  EXPECT_EQ(p.PaddingSize, 2);
  EXPECT_EQ(std::vector<uint8_t>(p.Payload.begin(), p.Payload.end()), V({0x65, 1, 2}));
  EXPECT_EQ(std::vector<uint8_t>(p.GetExtension(2).begin(), p.GetExtension(2).end()), V({0xbb, 0xcc, 0xdd}));
  EXPECT_EQ(p.GetExtension(1).size(), 1u);
  EXPECT_TRUE(p.GetExtension(3).empty());

  // The size is 12 + 8 + 4 + 8 + 3 + 2 = 37 bytes. Writing back must also reproduce the padding
  // and the zero bytes after the elements to match the input exactly.
  std::vector<uint8_t> out(p.MarshalSize());
  ASSERT_TRUE(p.MarshalTo(out).ok());
  EXPECT_EQ(out, raw);
}

TEST(RTPPacketTest, RefusesMalformedPackets) {
  // A bare 12-byte header is a valid packet with an empty payload, so each longer case below fails
  // through its flags or lengths. For example 0x8f claims 15 CSRC entries, or 60 bytes, where only
  // four follow.
  std::vector<uint8_t> base = V({0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    Error want;
  } cases[] = {
      {"short", V({0x80, 0x60, 0, 1}), ErrRTPTooShort},
      {"version 1", V({0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), ErrRTPVersion},
      {"csrc count past end", V({0x8f, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), ErrRTPHeaderSize},
      {"extension header cut", V({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde}), ErrRTPHeaderSize},
      {"extension length past end", V({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0xff, 0xff, 0, 0}),
       ErrRTPHeaderSize},
      {"padding zero", V({0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65, 0}), ErrRTPPadding},
      {"padding past payload", V({0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65, 3}), ErrRTPPadding},
      {"padding with no bytes", V({0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), ErrRTPPadding},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RTPPacket p;
    EXPECT_TRUE(p.Unmarshal(c.raw).Is(c.want)) << p.Unmarshal(c.raw).text();
  }
  RTPPacket empty;
  ASSERT_TRUE(empty.Unmarshal(base).ok());
  EXPECT_TRUE(empty.Payload.empty());

  // An element running past the extension body is reported when the elements are read.
  auto bad_ext = V({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 1, 0x1f, 0, 0, 0});
  RTPPacket p;
  ASSERT_TRUE(p.Unmarshal(bad_ext).ok());
  EXPECT_TRUE(p.ForEachExtension([](const RTPPacket::Ext&) {}).Is(ErrRTPExtension));
}

TEST(RTPPacketTest, MarshalRoundTripAndSmallBuffer) {
  uint8_t payload[] = {1, 2, 3, 4, 5};
  // Profile 0x1000 uses two-byte element headers with the plain length: id 1, length 2, data 00
  // 09. The four bytes fill one whole word, the unit of the extension length field.
  uint8_t ext[] = {0x01, 0x02, 0x00, 0x09};
  RTPPacket p;
  p.Marker = true;
  p.PayloadType = 111;
  p.SequenceNumber = 65535;
  p.Timestamp = 0xfffffff0;
  p.SSRC = 7;
  p.CSRCCount = 1;
  p.CSRC[0] = 0xabcdef01;
  p.Extension = true;
  p.ExtensionProfile = 0x1000;
  p.ExtensionData = ext;
  p.Payload = payload;
  std::vector<uint8_t> out(p.MarshalSize());
  ASSERT_EQ(*p.MarshalTo(out), out.size());
  RTPPacket q;
  ASSERT_TRUE(q.Unmarshal(out).ok());
  EXPECT_EQ(q.SequenceNumber, 65535);
  EXPECT_EQ(q.Timestamp, 0xfffffff0u);
  EXPECT_EQ(q.CSRC[0], 0xabcdef01u);
  EXPECT_EQ(q.GetExtension(1).size(), 2u);
  EXPECT_EQ(q.Payload.size(), 5u);
  // Ten bytes cannot hold even the fixed 12-byte header, so the packet writer reports an error and
  // the header writer returns 0.
  std::vector<uint8_t> small(10);
  EXPECT_TRUE(p.MarshalTo(small).error().Is(ErrRTPBufferTooSmall));
  EXPECT_EQ(p.MarshalHeaderTo(small), 0u);
}

}  // namespace rtp_test_cases
