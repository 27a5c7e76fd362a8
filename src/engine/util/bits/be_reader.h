#pragma once
// Fixed-width integer reads from a byte stream: exactly N bytes, big-endian when big_endian is
// set (little-endian otherwise); the read error when the stream ends first.
#include "engine/util/io.h"

#include <cstdint>

namespace engine::util::bits {

Result<uint8_t> ReadByteToUint8(Reader& r, bool big_endian = true);
Result<uint16_t> ReadByteToUint16(Reader& r, bool big_endian = true);
Result<uint32_t> ReadByteToUint24(Reader& r, bool big_endian = true);
Result<uint32_t> ReadByteToUint32(Reader& r, bool big_endian = true);
Result<uint64_t> ReadByteToUint40(Reader& r, bool big_endian = true);
Result<uint64_t> ReadByteToUint48(Reader& r, bool big_endian = true);

}  // namespace engine::util::bits
