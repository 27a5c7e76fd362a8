/*
 * Decodes a dump by reading a six-byte head, then as many payload bytes as it announces, into one
 * buffer reused from record to record.
 */
#include "engine/replay/rtp_dump.h"

#include "engine/util/io.h"

namespace engine::replay {

const util::Error ErrDumpTruncated("dump record truncated");
const util::Error ErrDumpTooLong("dump record too long");

util::Result<DumpRecord> RTPDumpReader::Next() {
  uint8_t head[6];
  const size_t got = std::fread(head, 1, sizeof head, f_);
  if (got == 0) return util::ErrEOF;
  if (got != sizeof head) return ErrDumpTruncated;
  // Length bytes 00 00 05 DC give 5 * 256 + 220 = 1500.
  const size_t n = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
  if (n > kMaxPacket) return ErrDumpTooLong;
  buf_.resize(n);
  if (std::fread(buf_.data(), 1, n, f_) != n) return ErrDumpTruncated;
  return DumpRecord{std::chrono::milliseconds(uint16_t(head[4] << 8 | head[5])), buf_};
}

}  // namespace engine::replay
