// Start code search for Annex B streams. Coded video is close to random bytes, so a plain search
// for 01 or 00 stops every 256 bytes or so; these look for two zero bytes in a row with vector
// compares (a pair turns up once in 64 kB of coded data) and only then check for a start code.
#include "engine/common/frame.h"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace engine::common {

namespace {

// At offset i: 00 00 01 (code 3) or 00 00 00 01 (code 4, i at the first zero).
inline bool StartCodeAt(const uint8_t* p, size_t i, size_t n) { return i + 2 < n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1; }

size_t Resolve(const uint8_t* p, size_t from, size_t at, size_t& code_len) {
  if (at > from && p[at - 1] == 0) {
    code_len = 4;
    return at - 1;
  }
  code_len = 3;
  return at;
}

size_t ScanScalar(const uint8_t* p, size_t from, size_t i, size_t n, size_t& code_len) {
  for (; i + 2 < n; ++i) {
    if (p[i + 2] > 1) {
      i += 2;  // neither this nor the next two positions can start 00 00 01
      continue;
    }
    if (StartCodeAt(p, i, n)) return Resolve(p, from, i, code_len);
  }
  code_len = 0;
  return n;
}

#if defined(__x86_64__)
// One compare per block: a pair starting at the block's last byte needs the next block's first
// zero bit, so each block's pairs are settled when the next block's mask is known.
__attribute__((target("avx512bw"))) inline uint64_t ZeroMask64(const uint8_t* p) {
  return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_setzero_si512());
}

__attribute__((target("avx512bw"))) size_t ScanAVX512(const uint8_t* p, size_t from, size_t n, size_t& code_len) {
  size_t i = from;
  if (i + 320 <= n) {
    uint64_t m0 = ZeroMask64(p + i);
    // Four blocks a turn, one branch for all of them: pairs are rare.
    for (; i + 320 <= n; i += 256) {
      uint64_t m1 = ZeroMask64(p + i + 64), m2 = ZeroMask64(p + i + 128), m3 = ZeroMask64(p + i + 192);
      uint64_t m4 = ZeroMask64(p + i + 256);
      uint64_t p0 = m0 & ((m0 >> 1) | (m1 << 63)), p1 = m1 & ((m1 >> 1) | (m2 << 63));
      uint64_t p2 = m2 & ((m2 >> 1) | (m3 << 63)), p3 = m3 & ((m3 >> 1) | (m4 << 63));
      if ((p0 | p1 | p2 | p3) != 0) {
        const uint64_t pairs[4] = {p0, p1, p2, p3};
        for (int k = 0; k < 4; ++k) {
          for (uint64_t b = pairs[k]; b; b &= b - 1) {
            size_t at = i + size_t(64 * k) + size_t(__builtin_ctzll(b));
            if (StartCodeAt(p, at, n)) return Resolve(p, from, at, code_len);
          }
        }
      }
      m0 = m4;
    }
  }
  return ScanScalar(p, from, i, n, code_len);
}

__attribute__((target("avx2"))) inline uint32_t ZeroMask32(const uint8_t* p) {
  return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_setzero_si256())));
}

__attribute__((target("avx2"))) size_t ScanAVX2(const uint8_t* p, size_t from, size_t n, size_t& code_len) {
  size_t i = from;
  if (i + 64 <= n) {
    uint32_t cur = ZeroMask32(p + i);
    for (; i + 64 <= n; i += 32) {
      uint32_t next = ZeroMask32(p + i + 32);
      uint32_t pairs = cur & ((cur >> 1) | (next << 31));
      while (pairs) {
        size_t at = i + size_t(__builtin_ctz(pairs));
        if (StartCodeAt(p, at, n)) return Resolve(p, from, at, code_len);
        pairs &= pairs - 1;
      }
      cur = next;
    }
  }
  return ScanScalar(p, from, i, n, code_len);
}
#endif

using ScanFn = size_t (*)(const uint8_t*, size_t, size_t, size_t&);

size_t ScanPortable(const uint8_t* p, size_t from, size_t n, size_t& code_len) { return ScanScalar(p, from, from, n, code_len); }

ScanFn PickScan() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return ScanAVX512;
  if (__builtin_cpu_supports("avx2")) return ScanAVX2;
#endif
  return ScanPortable;
}

const ScanFn g_scan = PickScan();

}  // namespace

size_t FindStartCode(std::span<const uint8_t> s, size_t from, size_t& code_len) {
  if (from >= s.size()) {
    code_len = 0;
    return s.size();
  }
  return g_scan(s.data(), from, s.size(), code_len);
}

size_t FindStartCodeWith(int level, std::span<const uint8_t> s, size_t from, size_t& code_len) {
  if (from >= s.size()) {
    code_len = 0;
    return s.size();
  }
  ScanFn fn = ScanPortable;
#if defined(__x86_64__)
  if (level >= 2 && __builtin_cpu_supports("avx512bw")) {
    fn = ScanAVX512;
  } else if (level >= 1 && __builtin_cpu_supports("avx2")) {
    fn = ScanAVX2;
  }
#endif
  return fn(s.data(), from, s.size(), code_len);
}

}  // namespace engine::common
