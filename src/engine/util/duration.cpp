/*
 * Parses a duration as an optional sign followed by number and unit pairs, summing them in whole
 * nanoseconds. Each round of the loop takes digits, an optional fraction and a unit name off the
 * front of the text. Magnitudes stay unsigned and at most INT64_MAX, and the sign is applied at
 * the end.
 */
#include "engine/util/duration.h"

#include <cstdint>

namespace engine::util {

namespace {
// Unit lengths in nanoseconds, as Go's time package accepts them.
struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1000},           {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
                           {"ms", 1000000},    {"s", 1000000000ULL},   {"m", 60000000000ULL},
                           {"h", 3600000000000ULL}};

Error BadDuration(std::string_view s) { return Error("time: invalid duration \"" + std::string(s) + "\""); }
}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+, the grammar of Go's time.ParseDuration.
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only here may the unit be missing, so "+0" and "-0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return BadDuration(orig);
  uint64_t total = 0;
  constexpr uint64_t kMax = uint64_t(INT64_MAX);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return BadDuration(orig);
    uint64_t v = 0;
    std::size_t i = 0;
    bool pre = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Leaves room for ten times v plus a digit of 9 before the multiplication.
      if (v > (kMax - 9) / 10) return BadDuration(orig);
      v = v * 10 + uint64_t(s[i] - '0');
      pre = true;
    }
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits that no longer fit are dropped; f and scale stop together, so their ratio holds.
        if (f <= (kMax - 9) / 10) {
          f = f * 10 + uint64_t(s[j] - '0');
          scale *= 10;
        }
        post = true;
      }
      s.remove_prefix(j);
    }
    if (!pre && !post) return BadDuration(orig);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration \"" + std::string(orig) + "\"");
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (auto& x : kUnits) {
      if (x.name == name) unit = &x;
    }
    if (!unit) return Error("time: unknown unit \"" + std::string(name) + "\" in duration \"" + std::string(orig) + "\"");
    if (v > kMax / unit->ns) return BadDuration(orig);
    v *= unit->ns;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * 360000000000 adds 1800000000000 ns to the one
      // hour.
      v += uint64_t(double(f) * (double(unit->ns) / scale));
      if (v > kMax) return BadDuration(orig);
    }
    total += v;
    // Both terms are at most INT64_MAX, so the unsigned sum cannot wrap before this test.
    if (total > kMax) return BadDuration(orig);
  }
  return std::chrono::nanoseconds(neg ? -int64_t(total) : int64_t(total));
}

}  // namespace engine::util
