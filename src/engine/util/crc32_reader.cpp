/*
 * Checksums bytes while they are read, so a section can be verified against its trailing CRC in
 * one pass.
 */
#include "engine/util/crc32_reader.h"

#include <fmt/format.h>

namespace engine::util {

namespace {
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
}  // namespace

const std::array<uint32_t, 256> Crc32_Table = MakeTable();

uint32_t UpdateCrc32(uint32_t crc, std::span<const uint8_t> p) {
  for (uint8_t b : p) crc = (crc >> 8) ^ Crc32_Table[(crc ^ b) & 0xff];
  return crc;
}

Result<size_t> Crc32Reader::Read(std::span<uint8_t> p) {
  auto n = R.Read(p);
  if (n) Crc32 = UpdateCrc32(Crc32, p.first(*n));
  return n;
}

Error Crc32Reader::ReadCrc32UIntAndCheck() {
  uint8_t b[4];
  if (auto err = ReadFull(*this, b)) return err;
  // Stored low byte first, a matching CRC cancels itself: state 0x11223344 followed by 44 33 22 11
  // gives table index 0 four times and shifts down to 0.
  if (Crc32 != 0) return Error(fmt::format("crc32({:x}) != 0", Crc32));
  return {};
}

}  // namespace engine::util
