/*
 * Reads a fixed number of bytes and folds them into an integer through one shared template, which
 * the public functions instantiate with their result type and byte count.
 */
#include "engine/util/bits/be_reader.h"

namespace engine::util::bits {

namespace {
template <class T, int N>
Result<T> ReadN(Reader& r, bool big_endian) {
  uint8_t b[N];
  if (auto err = ReadFull(r, b)) return err;
  uint64_t v = 0;
  // Bytes 01 02 03 give 0x010203 big-endian and 0x030201 little-endian. The cast to 64 bits
  // precedes the shift because the last byte of a 48-bit value moves by 40.
  for (int i = 0; i < N; ++i) v = big_endian ? (v << 8) | b[i] : v | uint64_t(b[i]) << (8 * i);
  return static_cast<T>(v);
}
}  // namespace

Result<uint8_t> ReadByteToUint8(Reader& r, bool big_endian) { return ReadN<uint8_t, 1>(r, big_endian); }
Result<uint16_t> ReadByteToUint16(Reader& r, bool big_endian) { return ReadN<uint16_t, 2>(r, big_endian); }
Result<uint32_t> ReadByteToUint24(Reader& r, bool big_endian) { return ReadN<uint32_t, 3>(r, big_endian); }
Result<uint32_t> ReadByteToUint32(Reader& r, bool big_endian) { return ReadN<uint32_t, 4>(r, big_endian); }
Result<uint64_t> ReadByteToUint40(Reader& r, bool big_endian) { return ReadN<uint64_t, 5>(r, big_endian); }
Result<uint64_t> ReadByteToUint48(Reader& r, bool big_endian) { return ReadN<uint64_t, 6>(r, big_endian); }

}  // namespace engine::util::bits
