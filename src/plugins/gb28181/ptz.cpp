/*
 * Turns a command name and three speeds into the hex text of a PTZ command: a search of a fixed
 * name table gives the command byte, which is then packed with the speeds and a checksum.
 */
#include "plugins/gb28181/ptz.h"

#include "plugins/gb28181/utils/quote.h"

#include <fmt/format.h>

namespace plugins::gb28181 {

const std::vector<std::pair<std::string_view, uint8_t>>& name2code() {
  static const std::vector<std::pair<std::string_view, uint8_t>> table = {
      {"stop", 0},     {"right", 1},   {"left", 2},    {"down", 4},     {"downright", 5}, {"downleft", 6},
      {"up", 8},       {"upright", 9}, {"upleft", 10}, {"zoomin", 16},  {"zoomout", 32},
  };
  return table;
}

engine::util::Result<uint8_t> toPtzCode(std::string_view name) {
  for (auto& [n, code] : name2code()) {
    if (n == name) return code;
  }
  return engine::util::Error("invalid ptz cmd " + utils::Quote(name));
}

std::string toPtzStr(uint8_t code, uint8_t h_speed, uint8_t v_speed, uint8_t z_speed) {
  // The zoom byte has room for the high nibble alone: 0x5F is sent as 50, and a z_speed below 16
  // as 00.
  uint8_t zoom = static_cast<uint8_t>(z_speed >> 4);
  // Code 1 at horizontal speed 0x20, other speeds 0, sums to 0xB5 + 0x01 + 0x20 = 0xD6 and gives
  // A50F0101200000D6.
  unsigned sum = 0xA5 + 0x0F + 0x01 + code + h_speed + v_speed + (zoom << 4);
  return fmt::format("A50F01{:02X}{:02X}{:02X}{:01X}0{:02X}", code, h_speed, v_speed, zoom, sum % 256);
}

engine::util::Result<std::string> toPtzStrByCmdName(std::string_view name, uint8_t h_speed, uint8_t v_speed,
                                                    uint8_t z_speed) {
  auto code = toPtzCode(name);
  if (!code) return code.error();
  return toPtzStr(*code, h_speed, v_speed, z_speed);
}

}  // namespace plugins::gb28181
