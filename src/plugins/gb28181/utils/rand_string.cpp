/*
 * Draws random words from OpenSSL and reduces them to unbiased characters and numbers.
 */
#include "plugins/gb28181/utils/rand_string.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace plugins::gb28181::utils {

namespace {
uint32_t RandomWord() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    throw std::runtime_error("random source failed");
  }
  return v;
}

// Uniform in [0, n) without modulo bias.
uint32_t Below(uint32_t n) {
  // The largest usable multiple of n: for 10 it is 4294967290, and words from there up are drawn
  // again. n must not be 0.
  uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  uint32_t v;
  do {
    v = RandomWord();
  } while (v >= limit);
  return v % n;
}
}  // namespace

std::string randStringBySoure(std::string_view alphabet, std::size_t n) {
  std::string out(n, '\0');
  auto size = static_cast<uint32_t>(alphabet.size());
  for (auto& c : out) c = alphabet[Below(size)];
  return out;
}

// Needs lo <= hi and less than the full 32-bit range, where hi - lo + 1 wraps to 0.
uint32_t RandomBetween(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }

}  // namespace plugins::gb28181::utils
