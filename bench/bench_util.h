#pragma once
// Pieces the benchmarks share: synthetic H.264 input and the CPU time of a process.
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

namespace bench {

// libx264 320x240 parameter sets (made with ffmpeg 5.1); the slices are synthetic.
inline constexpr uint8_t kSPS[] = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x41, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
                                   0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0x99, 0x60};
inline constexpr uint8_t kPPS[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

// Appends a start code and the unit.
void AppendNal(std::vector<uint8_t>& out, std::span<const uint8_t> nal);

// A NAL unit of n bytes with the statistics of coded video: any byte value, but no start code
// inside. Equal seeds give equal bytes.
std::vector<uint8_t> Slice(uint8_t header, size_t n, uint32_t seed = 2463534242u);

// utime + stime of a process, in seconds (0 when it cannot be read).
double ProcessCpuSeconds(pid_t pid);
// Resident set size of a process, in bytes (0 when it cannot be read).
size_t ProcessRssBytes(pid_t pid);

}  // namespace bench
