/*
 * Tests the small helpers for MD5 hex digests, random strings and numbers, and time text. The time
 * tests depend on the process-wide TZ variable, so a Zone object sets it for a scope and puts the
 * earlier state back. Formatting and parsing are checked against fixed instants and then against
 * each other.
 */
#include "plugins/gb28181/utils/digest.h"
#include "plugins/gb28181/utils/gb_time.h"
#include "plugins/gb28181/utils/rand_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace plugins::gb28181::utils;
using namespace std::chrono;

namespace {
// Runs the test body with TZ set, restoring the zone after.
struct Zone {
  explicit Zone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed TZ; the destructor does the same after restoring it.
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_;
  std::string old_;
};
}  // namespace

TEST(DigestTest, Md5HexOfRfc1321Vectors) {
  EXPECT_EQ(getDigest(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(getDigest("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(RandStringTest, DrawsOnlyFromAlphabetAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = randStringBySoure(kDigits, 32);
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos);
    seen.insert(s);
  }
  // 50 strings make 1225 pairs; with 10^32 possible values, an equal pair from an even generator
  // is practically impossible.
  EXPECT_EQ(seen.size(), 50u);
  for (int i = 0; i < 200; ++i) {
    // Both bounds belong to the allowed range.
    auto v = RandomBetween(1000, 9998);
    EXPECT_GE(v, 1000u);
    EXPECT_LE(v, 9998u);
  }
}

TEST(GbTimeTest, FormatsInLocalZone) {
  // POSIX counts offsets west of Greenwich as positive, so "CST-8" is eight hours ahead of UTC:
  // 22:13:20Z becomes 06:13:20 the next day.
  Zone z("CST-8");
  Time t = Time{seconds(1700000000)};  // 2023-11-14T22:13:20Z
  EXPECT_EQ(FormatGBTime(t), "2023-11-15T06:13:20");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-15T06:13:20+08:00");
  // Trailing zeros of the fraction are dropped, so 120 ms is ".12" and whole seconds have no
  // fraction.
  EXPECT_EQ(FormatRFC3339Nano(t + milliseconds(120)), "2023-11-15T06:13:20.12+08:00");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(1)), "2023-11-15T06:13:20.000000001+08:00");
  // A default Time is written as year 1 in UTC, whatever the local zone.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  // Destroyed before z, so it restores CST-8 first and z then restores the original zone.
  Zone utc("UTC0");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20Z");
}

TEST(GbTimeTest, ParsesRfc3339) {
  Time t = Time{seconds(1700000000)};
  struct Case {
    const char* in;
    std::optional<Time> want;
  } cases[] = {
      {"2023-11-15T06:13:20+08:00", t},
      {"2023-11-14T22:13:20Z", t},
      {"2023-11-14T17:13:20.5-05:00", t + milliseconds(500)},
      {"2023-11-14T22:13:20.123456789123Z", t + nanoseconds(123456789)},
      {"0001-01-01T00:00:00Z", Time{}},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-13-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20+0800", std::nullopt},
      {"", std::nullopt},
      {"0500-01-01T00:00:00Z", std::nullopt},
  };
  // Offsets are subtracted: 17:13:20.5-05:00 is 22:13:20.5Z. Digits past nanoseconds are cut, so
  // twelve digits keep the first nine.
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseRFC3339(c.in), c.want);
  }
  Zone z("CST-8");
  // Time{} is included because its year 1 text must read back as the same value.
  for (auto when : {t, t + nanoseconds(7), Time{}}) {
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(when)), when);
  }
}
