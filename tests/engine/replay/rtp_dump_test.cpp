// The RTP dump reader on records typed from the dump layout: length, pause, packet.
#include "engine/replay/rtp_dump.h"

#include "engine/util/io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace engine::replay {
namespace {

using Bytes = std::vector<uint8_t>;

// The header is six bytes, big-endian: four of length, which count the packet alone, and two of
// delay. A 13-byte packet with no delay starts 00 00 00 0d 00 00.
Bytes Record(uint16_t delay_ms, const Bytes& packet) {
  const uint32_t n = uint32_t(packet.size());
  Bytes out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(delay_ms >> 8), uint8_t(delay_ms)};
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

struct Read {
  std::vector<std::pair<int64_t, Bytes>> records;
  util::Error end;
};

Read ReadAll(Bytes file) {
  Read r;
  std::FILE* f = fmemopen(file.data(), file.size(), "rb");
  // fmemopen may refuse a size of zero, so an empty dump is read from an empty temporary file.
  if (file.empty()) f = std::tmpfile();
  RTPDumpReader reader(f);
  while (true) {
    auto rec = reader.Next();
    if (!rec) {
      r.end = rec.error();
      break;
    }
    r.records.emplace_back(rec->delay.count(), Bytes(rec->packet.begin(), rec->packet.end()));
  }
  std::fclose(f);
  return r;
}

TEST(RTPDumpReaderTest, RecordsAndTheirEnd) {
  const Bytes p1 = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x65};
  const Bytes p2 = {0x80, 8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0xd5, 0xd5};
  Bytes two = Record(0, p1);
  for (uint8_t b : Record(0x0140, p2)) two.push_back(b);
  // The two records take 19 and 20 bytes. Cut at 22, the file holds three of the second header's
  // six bytes; cut at 38, its packet lacks the last byte. The length bytes 0, 1, 0, 0 announce
  // 65536, which must be refused as too long and not as truncated, although only three bytes
  // follow the header.
  struct Case {
    const char* name;
    Bytes file;
    size_t records;
    const util::Error& end;
  } cases[] = {
      {"empty", {}, 0, util::ErrEOF},
      {"two records", two, 2, util::ErrEOF},
      {"cut in a header", Bytes(two.begin(), two.begin() + long(Record(0, p1).size()) + 3), 1, ErrDumpTruncated},
      {"cut in a packet", Bytes(two.begin(), two.end() - 1), 1, ErrDumpTruncated},
      {"length past 64 KiB", Bytes{0, 1, 0, 0, 0, 0, 1, 2, 3}, 0, ErrDumpTooLong},
      {"empty packet", Record(5, {}), 1, util::ErrEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = ReadAll(c.file);
    EXPECT_EQ(r.records.size(), c.records);
    EXPECT_TRUE(r.end.Is(c.end)) << r.end.text();
  }
  Read r = ReadAll(two);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0], (std::pair<int64_t, Bytes>{0, p1}));
  // 0x0140 is 320, which comes out right only if both delay bytes are read, high byte first.
  EXPECT_EQ(r.records[1], (std::pair<int64_t, Bytes>{320, p2}));
}

}  // namespace
}  // namespace engine::replay
