/*
 * Feeds small literal byte sequences into an IOBuffer and checks the cursor rules: reads consume
 * from the front, a request beyond the unread bytes fails with ErrEndOfData, and writes append
 * behind whatever is still unread.
 */
#include "plugins/ps/mpegps/io_buffer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace plugins::ps::mpegps;

namespace {
IOBuffer BufferOf(std::vector<uint8_t> bytes) {
  IOBuffer b;
  b.Write(bytes);
  return b;
}
}  // namespace

TEST(IOBufferTest, ReadsBigEndianAndFailsWithoutMoving) {
  IOBuffer b = BufferOf({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
  EXPECT_EQ(*b.Uint16(), 0x1234);
  EXPECT_EQ(*b.Uint32(), 0x56789ABCu);
  // Six of the seven bytes are consumed, so one remains and every two- or four-byte request must
  // fail.
  EXPECT_TRUE(b.Uint16().error().Is(ErrEndOfData));
  EXPECT_TRUE(b.Uint32().error().Is(ErrEndOfData));
  EXPECT_TRUE(b.ReadN(2).error().Is(ErrEndOfData));
  EXPECT_TRUE(b.Skip(2).Is(ErrEndOfData));
  EXPECT_EQ(b.Len(), 1u);  // failed reads left the offset alone
  EXPECT_EQ(*b.ReadByte(), 0xDE);
}

TEST(IOBufferTest, ViewsNextAndSkip) {
  IOBuffer b = BufferOf({1, 2, 3, 4, 5});
  auto v = b.ReadN(2);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::vector<uint8_t>(v->begin(), v->end()), (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(b.Skip(1).ok());
  // Unlike ReadN, asking for 10 with two bytes left is no error and yields just 4 and 5.
  auto rest = b.Next(10);  // at most what is there
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.end()), (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(b.Len(), 0u);
  // A zero-length read succeeds even with nothing unread.
  EXPECT_TRUE(b.ReadN(0).ok());
}

TEST(IOBufferTest, ReadByteAtEndEmptiesTheBuffer) {
  IOBuffer b = BufferOf({7});
  EXPECT_EQ(*b.ReadByte(), 7);
  EXPECT_TRUE(b.ReadByte().error().Is(ErrEndOfData));
  // A failed read must not block later writes, and the consumed 7 must not reappear.
  b.Write(std::vector<uint8_t>{8, 9});
  EXPECT_EQ(b.Len(), 2u);
  EXPECT_EQ(*b.Uint16(), 0x0809);
}

TEST(IOBufferTest, WriteKeepsUnreadBytesAndRewinds) {
  IOBuffer b = BufferOf({1, 2, 3});
  ASSERT_TRUE(b.Skip(2).ok());
  // Only 3 is unread here, so the new bytes follow it.
  b.Write(std::vector<uint8_t>{4, 5});
  auto all = b.Unread();
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.end()), (std::vector<uint8_t>{3, 4, 5}));
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_TRUE(b.Uint16().error().Is(ErrEndOfData));
}
