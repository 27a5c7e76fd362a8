#pragma once
// Small helpers of the tests that run the built executables.
#include <cstdlib>
#include <string>
#include <string_view>

namespace services_test {

inline std::string Bin(const std::string& rel) { return std::string(std::getenv("CD_BINARY_DIR")) + "/" + rel; }

inline size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

}  // namespace services_test
