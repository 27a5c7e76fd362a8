/*
 * Converts between system clock time points and their texts. Both formatters go through Local,
 * which splits a time point into calendar fields, zone offset and nanoseconds in the process's
 * time zone. The parser works by calendar arithmetic alone, so its result does not depend on that
 * zone. FormatRFC3339Nano and ParseRFC3339 share the year 1 text as the mark of a time never set.
 */
#include "plugins/gb28181/utils/gb_time.h"

#include <fmt/format.h>

#include <ctime>

namespace plugins::gb28181::utils {

namespace {

struct LocalParts {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
};

LocalParts Local(Time t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so half a second before the epoch gives 0 and -500000000; this
  // turns it into second -1 plus 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  LocalParts p;
  localtime_r(&tt, &p.tm);
  p.offset = p.tm.tm_gmtoff;
  p.nanos = frac;
  return p;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day comes last. 1970-01-01 becomes year 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Accepts plain digits, no sign or blank, and checks the bounds itself; out is written on success
// alone.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatGBTime(Time t) {
  auto p = Local(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string FormatRFC3339Nano(Time t) {
  // Time{} is the epoch itself, so a real time at that exact instant is also written as never set.
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  auto p = Local(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (p.nanos != 0) {
    // Padding to nine digits keeps the place value: 50000000 becomes "050000000", then ".05".
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (p.offset == 0) {
    out += "Z";
  } else {
    long off = p.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is removed first, or both parts would print a minus: -12600 becomes "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // The size test must precede the indexing: 20 characters are the 19 of date and time plus a zone
  // letter.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, min) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 admits a leap second, which counts as the first second of the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Tested before the year range, which would refuse year 1.
  if (year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && nanos == 0 && offset == 0) {
    return Time{};
  }
  // Nanosecond time points reach from 1678 to 2262.
  if (year < 1678 || year > 2261) return std::nullopt;
  // The offset is east of UTC and so is subtracted: 08:00+08:00 is 00:00Z.
  int64_t secs = DaysFromCivil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  return Time{std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos))};
}

}  // namespace plugins::gb28181::utils
