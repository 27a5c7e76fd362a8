#pragma once
// Random texts for nonces, tags and Call-IDs, drawn from the operating system's cryptographic
// source so that a nonce cannot be predicted from earlier ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plugins::gb28181::utils {

inline constexpr std::string_view kDigits = "0123456789";

// n characters, each drawn uniformly from alphabet (which must not be empty).
std::string randStringBySoure(std::string_view alphabet, std::size_t n);

// A uniform number in [lo, hi].
uint32_t RandomBetween(uint32_t lo, uint32_t hi);

}  // namespace plugins::gb28181::utils
