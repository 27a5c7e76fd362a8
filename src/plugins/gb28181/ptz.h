#pragma once
// Pan-tilt-zoom commands: the 8-byte PTZCmd of a DeviceControl body (GB/T 28181 annex A.3).
#include "engine/util/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugins::gb28181 {

// Command names and their command byte: right 0x01, left 0x02, down 0x04, up 0x08, zoom in
// 0x10, zoom out 0x20, and their combinations.
const std::vector<std::pair<std::string_view, uint8_t>>& name2code();

engine::util::Result<uint8_t> toPtzCode(std::string_view name);
// 16 upper-case hex digits: A5 0F 01, code, horizontal and vertical speed, zoom speed's high
// nibble, checksum.
std::string toPtzStr(uint8_t code, uint8_t h_speed, uint8_t v_speed, uint8_t z_speed);
engine::util::Result<std::string> toPtzStrByCmdName(std::string_view name, uint8_t h_speed, uint8_t v_speed,
                                                    uint8_t z_speed);

}  // namespace plugins::gb28181
