#pragma once
// RTPDumpReader: the records of an RTP dump file, one at a time. A dump is what the PS publisher
// writes: [4-byte big-endian packet length][2-byte big-endian milliseconds since the previous
// record][the RTP packet], to the end of the file, no file header. Sans-IO apart from reading
// the FILE it is given; no clock, no logger.
#include "engine/util/error.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace engine::replay {

extern const util::Error ErrDumpTruncated;  // "dump record truncated"
extern const util::Error ErrDumpTooLong;    // "dump record too long"

struct DumpRecord {
  std::chrono::milliseconds delay{0};  // pause before this packet
  std::span<const uint8_t> packet;     // valid until the next Next()
};

class RTPDumpReader {
 public:
  // An RTP packet never exceeds 64 KiB (its TCP framing length has 16 bits).
  static constexpr size_t kMaxPacket = 0xFFFF;

  explicit RTPDumpReader(std::FILE* f) : f_(f) {}
  // The next record; util::ErrEOF at a clean end, ErrDumpTruncated for a record cut short,
  // ErrDumpTooLong for a length no RTP packet has (the rest of the file cannot be trusted).
  util::Result<DumpRecord> Next();

 private:
  std::FILE* f_;
  std::vector<uint8_t> buf_;
};

}  // namespace engine::replay
