#pragma once
// Crc32Reader: a reader that folds every byte it passes into a running CRC-32 (reflected IEEE
// 802.3 table, polynomial 0xEDB88320), for sections that end with their own CRC.
#include "engine/util/io.h"

#include <array>
#include <cstdint>

namespace engine::util {

extern const std::array<uint32_t, 256> Crc32_Table;

class Crc32Reader : public Reader {
 public:
  explicit Crc32Reader(Reader& r, uint32_t initial = 0) : R(r), Crc32(initial) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  // Reads the four CRC bytes through this reader; the section is intact when the CRC is then 0,
  // else "crc32(%x) != 0".
  Error ReadCrc32UIntAndCheck();

  Reader& R;
  uint32_t Crc32;
};

uint32_t UpdateCrc32(uint32_t crc, std::span<const uint8_t> p);

}  // namespace engine::util
