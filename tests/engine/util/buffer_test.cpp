/*
 * Exercises the byte containers from a single buffer up to chains of chains. Writes append at a
 * buffer's end and reads consume from its front, so values must be read back in the order and
 * widths they were written. Buffers can be views on one reference-counted block, which is why
 * several cases compare data pointers and reference counts as well as contents. The pool cases set
 * the pool size limit through a guard before taking blocks, because that limit decides how many
 * released blocks are kept.
 */
#include "engine/util/bll.h"
#include "engine/util/bytes_pool.h"
#include "support/pool_size_guard.h"

#include <gtest/gtest.h>

#include <cstring>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace buffer_test_cases {

using namespace engine::util;

namespace {
// Takes ints so that the cases can list plain literals. The braces pick the vector's
// iterator-range constructor, which narrows each int to a byte.
std::vector<uint8_t> V(std::initializer_list<int> b) { return {b.begin(), b.end()}; }
// Copies the unread bytes without consuming them, so a test can compare the contents and still
// read the buffer afterwards.
std::vector<uint8_t> Bytes(const Buffer& b) { return {b.Bytes().begin(), b.Bytes().end()}; }
}  // namespace

TEST(BufferTest, BigEndianWritesReadBack) {
  Buffer b;
  b.WriteByte(0x01);
  b.WriteUint16(0x0203);
  b.WriteUint24(0x040506);
  b.WriteUint32(0x0708090a);
  // As an IEEE 754 double, 1.5 is 0x3ff8000000000000, hence the 0x3f, 0xf8 and six zero bytes
  // expected below.
  b.WriteFloat64(1.5);
  b.WriteString("xy");
  EXPECT_EQ(Bytes(b), V({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0, 'x', 'y'}));
  EXPECT_EQ(*b.ReadByte(), 1);
  EXPECT_EQ(*b.ReadUint16(), 0x0203);
  EXPECT_EQ(*b.ReadUint24(), 0x040506u);
  EXPECT_EQ(*b.ReadUint32(), 0x0708090au);
  EXPECT_EQ(*b.ReadFloat64(), 1.5);
  // 18 of the 20 bytes have been read (1 + 2 + 3 + 4 + 8), which leaves just "xy".
  EXPECT_TRUE(b.CanReadN(2));
  EXPECT_FALSE(b.CanReadN(3));
  EXPECT_TRUE(b.ReadUint32().error().Is(ErrEOF));  // too short: nothing consumed
  EXPECT_EQ(b.Len(), 2u);
  auto tail = b.ReadN(2);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(Bytes(*tail), V({'x', 'y'}));
  EXPECT_FALSE(b.CanRead());
  EXPECT_TRUE(b.ReadByte().error().Is(ErrEOF));
}

TEST(BufferTest, LimitBufferRefusesWhatDoesNotFit) {
  LimitBuffer b(4);
  EXPECT_TRUE(b.Write(V({1, 2, 3})).ok());
  // The 5 in the message is the total that would result, 3 bytes held plus 2 new ones. The write
  // is refused whole: byte 4 is not stored even though it would fit.
  auto err = b.Write(V({4, 5}));
  EXPECT_EQ(err.text(), "LimitBuffer Write 5 > 4");
  EXPECT_EQ(Bytes(b), V({1, 2, 3}));
  EXPECT_TRUE(b.WriteByte(4).ok());
  // The buffer is now full at 4 of 4, so asking for one more byte gives an empty span instead of
  // growing the storage.
  EXPECT_TRUE(b.Malloc(1).empty());
  EXPECT_EQ(b.Cap(), 4u);
}

TEST(BufferTest, SplitAlwaysEndsWithTheRemainder) {
  Buffer b = Buffer::CopyOf(V({1, 2, 3, 4, 5, 6, 7}));
  // The last part is whatever remains, even when that is nothing: 7 bytes by 7 give sizes 7 and 0.
  // A size of 0, or one above the length, gives a single part with everything.
  struct Case {
    size_t n;
    std::vector<size_t> sizes;
  } cases[] = {{3, {3, 3, 1}}, {7, {7, 0}}, {8, {7}}, {1, {1, 1, 1, 1, 1, 1, 1, 0}}, {0, {7}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto parts = b.Split(c.n);
    std::vector<size_t> sizes;
    for (auto& p : parts) sizes.push_back(p.Len());
    EXPECT_EQ(sizes, c.sizes);
  }
  // Splitting does not consume the source, so the same buffer can be split again with another
  // size.
  EXPECT_EQ(b.Len(), 7u);
  EXPECT_EQ(Bytes(b.Split(3)[1]), V({4, 5, 6}));
}

TEST(BufferTest, ViewsShareBytesAndAppendsNeverClobberThem) {
  Buffer whole = Buffer::CopyOf(V({1, 2, 3, 4, 5, 6}));
  Buffer mid = whole.SubBuf(2, 2);
  EXPECT_EQ(Bytes(mid), V({3, 4}));
  EXPECT_EQ(mid.data(), whole.data() + 2);  // no copy
  EXPECT_EQ(whole.block()->Refs(), 2u);
  mid.WriteByte(9);  // must not overwrite byte 4 of whole
  EXPECT_EQ(Bytes(whole), V({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Bytes(mid), V({3, 4, 9}));
  EXPECT_EQ(whole.block()->Refs(), 1u);  // mid moved to storage of its own
  // Offset 5 leaves one byte of six, so a request for 10 is cut to 1. A start beyond the end gives
  // an empty buffer, not an error.
  EXPECT_EQ(Bytes(whole.SubBuf(5, 10)), V({6}));  // clamped
  EXPECT_TRUE(whole.SubBuf(9, 1).Empty());
  Buffer copy = whole.Clone();
  EXPECT_NE(copy.data(), whole.data());
  EXPECT_EQ(Bytes(copy), Bytes(whole));
}

TEST(BufferTest, PlainViewsAreReusableAndCopiedOnWrite) {
  uint8_t raw[] = {1, 2, 3};
  // The view points at the caller's array and owns no storage. The first write moves it to storage
  // of its own, so the array is not appended to.
  Buffer v = ReuseBuffer(raw);
  EXPECT_TRUE(v.Reuse());
  EXPECT_FALSE(v.Owned());
  v.WriteByte(4);
  EXPECT_TRUE(v.Owned());
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(Bytes(v), V({1, 2, 3, 4}));
  EXPECT_FALSE(Buffer::CopyOf(V({1})).Reuse());
}

TEST(BytesPoolTest, ClassesPowersOfTwoAndOversize) {
  testsupport::PoolSizeGuard pool_size(16);
  BytesPool pool;
  // Capacity is the next power of two with a minimum of 2, so 1460 gets 2048. 70000 is above the
  // pooled sizes and gets exactly what was asked for.
  struct Case {
    size_t size, cap;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {5, 8}, {1460, 2048}, {65536, 65536}, {70000, 70000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    Buffer b = pool.Get(c.size);
    EXPECT_EQ(b.Len(), c.size);
    EXPECT_EQ(b.Cap(), c.cap);
  }
  // The 65,536 class kept its block; the 70,000 one was never pooled.
  EXPECT_EQ(pool.Kept(16), 1u);
}

TEST(BytesPoolTest, ReuseCappedByPoolSize) {
  testsupport::PoolSizeGuard pool_size(2);
  BytesPool pool;
  const uint8_t* first;
  {
    // All three are alive together, so none can reuse another's block. 100 rounds up to 128, which
    // is 2^7, so they return to class 7 when the scope ends.
    Buffer a = pool.Get(100), b = pool.Get(100), c = pool.Get(100);
    first = a.data();
  }
  EXPECT_EQ(pool.Kept(7), 2u);  // the third was freed
  // 128 fits class 7 exactly and takes one of the two kept blocks.
  Buffer again = pool.Get(128);
  EXPECT_EQ(pool.Kept(7), 1u);
  (void)first;
  // The new limit applies to a pool that already exists. 5 rounds up to 8, class 3, and with a
  // limit of 0 its block is not kept.
  pool_size.Set(0);
  { Buffer x = pool.Get(5); }
  EXPECT_EQ(pool.Kept(3), 0u);
}

TEST(BytesPoolTest, BlocksOutliveTheirPool) {
  testsupport::PoolSizeGuard pool_size(16);
  Buffer kept;
  {
    BytesPool pool;
    BytesPool copy = pool;
    kept = copy.Get(10);
    std::memset(kept.data(), 7, 10);
  }
  EXPECT_EQ(kept[9], 7);  // still valid; freed (not pooled) when released
  Buffer shell = kept.SubBuf(0, 3);
  // Dropping the larger view leaves the block alive, because shell still holds a reference to it.
  kept = Buffer();
  EXPECT_EQ(shell[2], 7);
}

TEST(BLLTest, ChainReadsAcrossBuffers) {
  BLL bll;
  bll.Push(Buffer::CopyOf(V({0x00, 0x01})));
  bll.Push(Buffer::CopyOf(V({0x02})));
  bll.Push(Buffer::CopyOf(V({0x03, 0x04, 0x05})));
  EXPECT_EQ(bll.ByteLength, 6u);
  EXPECT_EQ(*bll.GetByte(2), 2);
  // Bytes 1 to 3 lie in three different buffers. These getters take absolute offsets and consume
  // nothing.
  EXPECT_EQ(*bll.GetUint24(1), 0x010203u);
  EXPECT_EQ(*bll.GetUintN(2, 4), 0x02030405u);
  // Offset 4 plus 3 bytes would end at 7, one past the 6 in the chain.
  EXPECT_TRUE(bll.GetUintN(4, 3).error().Is(ErrEOF));
  EXPECT_TRUE(bll.GetByte(6).error().Is(ErrEOF));
  EXPECT_EQ(bll.ToBytes(), V({0, 1, 2, 3, 4, 5}));

  auto r = bll.NewReader();
  // Three bytes use up the first two buffers entirely, so the reader must move on to the third
  // one.
  EXPECT_EQ(*r.ReadBE(3), 0x000102u);
  EXPECT_EQ(r.GetOffset(), 0u);  // at the start of the third buffer
  BLL out;
  EXPECT_EQ(r.WriteNTo(2, out), 2u);
  EXPECT_EQ(out.ToBytes(), V({3, 4}));
  EXPECT_EQ(out.Front().data(), bll.Buffers()[2].data());  // a view, not a copy
  EXPECT_EQ(r.Remaining(), 1u);
  EXPECT_EQ(r.WriteNTo(5, out), 1u);  // fewer: the chain ended
  EXPECT_TRUE(r.ReadByte().error().Is(ErrEOF));
  EXPECT_TRUE(bll.NewReader().Skip(7).Is(ErrEOF));

  Buffer first = bll.Shift();
  EXPECT_EQ(first.Len(), 2u);
  EXPECT_EQ(bll.ByteLength, 4u);
}

TEST(BLLTest, Leb128) {
  // Each byte carries seven bits, lowest group first, and its high bit says that another follows.
  // For e5 8e 26 that is 101 + (14 << 7) + (38 << 14) = 624485.
  struct Case {
    std::vector<uint8_t> in;
    uint64_t value;
    int len;
  } cases[] = {{{0x00}, 0, 1}, {{0x7f}, 127, 1}, {{0x80, 0x01}, 128, 2}, {{0xe5, 0x8e, 0x26}, 624485, 3}};
  for (auto& c : cases) {
    BLL bll;
    bll.Push(Buffer::CopyOf(c.in));
    auto r = bll.NewReader();
    auto v = r.LEB128Unmarshal();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->len, c.len);
  }
  BLL cut;
  // The set high bit promises a second byte that never comes, so decoding must fail instead of
  // returning 0.
  cut.Push(Buffer::CopyOf(V({0x80})));
  auto r = cut.NewReader();
  EXPECT_FALSE(r.LEB128Unmarshal().ok());
}

TEST(BLLTest, BLLsReaderCrossesChains) {
  BLLs au;
  au.Push(Buffer::CopyOf(V({1})));  // makes a first chain
  BLL second;
  // An empty buffer in the middle adds nothing to the length, and the reader has to step over it
  // to reach 2 and 3.
  second.Push(Buffer::CopyOf(V({})));
  second.Push(Buffer::CopyOf(V({2, 3})));
  au.PushValue(std::move(second));
  EXPECT_EQ(au.Len(), 2u);
  EXPECT_EQ(au.ByteLength, 3u);
  auto r = au.NewReader();
  std::vector<uint8_t> got;
  while (r.CanRead()) got.push_back(*r.ReadByte());
  EXPECT_EQ(got, V({1, 2, 3}));
  EXPECT_EQ(au.ToBytes(), V({1, 2, 3}));
  EXPECT_EQ(au.ToList().size(), 2u);
  au.Clear();
  EXPECT_EQ(au.ByteLength, 0u);
  EXPECT_TRUE(au.Empty());
}

}  // namespace buffer_test_cases
