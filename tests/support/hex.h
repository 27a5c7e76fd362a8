#pragma once
// Bytes typed as hex in tests ("67 64 00 1f" or "6764001f"): spaces between bytes are skipped.
#include <cstdint>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(uint8_t(val(s[i]) << 4 | val(s[i + 1])));
  }
  return out;
}

}  // namespace testsupport
