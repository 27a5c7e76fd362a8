/*
 * Checks the hex text built for camera movement commands, from a name or a numeric code, and that
 * an unknown name gives an error.
 */
#include "plugins/gb28181/ptz.h"

#include <gtest/gtest.h>

using namespace plugins::gb28181;

TEST(PtzTest, CommandTexts) {
  struct Case {
    const char* name;
    uint8_t h, v, z;
    const char* want;
  } cases[] = {
      {"right", 0x20, 0, 0, "A50F0101200000D6"},
      {"zoomin", 0, 0, 0x35, "A50F0110000030F5"},
      {"stop", 0, 0, 0, "A50F0100000000B5"},
      {"upleft", 0xFF, 0xFF, 0xFF, "A50F010AFFFFF0AD"},  // checksum wraps modulo 256
  };
  // The last byte sums the others: A5+0F+01+01+20 gives D6. Zoom keeps its high four bits, so 0x35
  // becomes 30.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = toPtzStrByCmdName(c.name, c.h, c.v, c.z);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want);
  }
  EXPECT_EQ(toPtzStr(1, 0x20, 0, 0), "A50F0101200000D6");
  auto bad = toPtzStrByCmdName("spin", 0, 0, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid ptz cmd \"spin\"");
  EXPECT_EQ(name2code().size(), 11u);
  EXPECT_EQ(*toPtzCode("downleft"), 6);
}
