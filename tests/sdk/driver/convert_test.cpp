/*
 * Pins down how a raw device value becomes the number that is sent, driven by a tag's JSON
 * settings. Sent chains the steps as a caller would: decode the tag, write the value as decimal
 * text, apply mapping, rounding and factor, then apply the range rule. Most expectations are the
 * final JSON text, so number formatting is checked together with the arithmetic. The remaining
 * tests cover single steps and the decoding of malformed tags.
 */
#include "sdk/driver/convert.h"

#include <gtest/gtest.h>

using namespace sdk::driver;

namespace {

Tag MustTag(const char* json) {
  auto t = DecodeTag(Json::parse(json));
  EXPECT_TRUE(t) << t.error().text();
  // The default tag only lets the test run on after the recorded failure.
  return t ? *t : Tag{};
}

// The JSON a numeric value is sent as after both steps.
std::string Sent(const char* tag, const Json& value) {
  auto t = MustTag(tag);
  auto v = convertRange(t, ToDouble(convertValue(t, DecimalText(value))));
  // An empty result means the range rule dropped the value, which is different from sending zero
  // or null.
  return v ? FloatJson(*v).dump() : "discarded";
}

}  // namespace

TEST(ConvertTest, ValuesFollowTheTagSettings) {
  struct Case {
    const char* name;
    const char* tag;
    Json value;
    const char* want;
  } cases[] = {
      {"worked example", R"({"id":"t","tagValue":{"minRaw":0,"maxRaw":4095,"minValue":0,"maxValue":100},"fixed":1})",
       2048, "50"},
      {"mapping without rounding",
       R"({"id":"t","tagValue":{"minRaw":0,"maxRaw":4095,"minValue":0,"maxValue":100}})", 2048,
       "50.01221001221001"},
      {"no settings", R"({"id":"t"})", 1, "1"},
      {"float kept", R"({"id":"t"})", 0.1, "0.1"},
      {"fixed 0 rounds half up", R"({"id":"t","fixed":0})", 2.5, "3"},
      {"fixed 0 rounds half away from zero", R"({"id":"t","fixed":0})", -2.5, "-3"},
      {"fixed 2", R"({"id":"t","fixed":2})", 1.005, "1.01"},
      {"negative fixed rounds to tens", R"({"id":"t","fixed":-1})", 125, "130"},
      {"mod applied last", R"({"id":"t","fixed":1,"mod":10})", 1.26, "13"},
      {"decimal mod", R"({"id":"t","mod":0.1})", 3, "0.3"},
      {"raw above range maps above", R"({"id":"t","tagValue":{"minRaw":0,"maxRaw":10,"minValue":0,"maxValue":100}})",
       20, "200"},
      {"clamp only with partial mapping", R"({"id":"t","tagValue":{"minRaw":0,"maxRaw":10}})", 20, "10"},
      {"clamp low", R"({"id":"t","tagValue":{"minRaw":5}})", -1, "5"},
      {"equal raw bounds clamp", R"({"id":"t","tagValue":{"minRaw":3,"maxRaw":3,"minValue":0,"maxValue":1}})", 9, "3"},
      {"range keeps inside", R"({"id":"t","range":{"minValue":0,"maxValue":100,"active":"discard"}})", 100, "100"},
      {"range discard", R"({"id":"t","range":{"minValue":0,"maxValue":100,"active":"discard"}})", 120, "discarded"},
      {"range boundary low", R"({"id":"t","range":{"minValue":0,"maxValue":100,"active":"boundary"}})", -5, "0"},
      {"range boundary high", R"({"id":"t","range":{"minValue":0,"maxValue":100,"active":"boundary"}})", 101.5, "100"},
      {"range fixed", R"({"id":"t","range":{"minValue":0,"maxValue":1,"active":"fixed","fixedValue":-1}})", 7, "-1"},
      {"range fixed without value", R"({"id":"t","range":{"minValue":0,"maxValue":1,"active":"fixed"}})", 7, "7"},
      {"range unknown action", R"({"id":"t","range":{"minValue":0,"maxValue":1,"active":"other"}})", 7, "7"},
      {"range incomplete", R"({"id":"t","range":{"minValue":0,"active":"discard"}})", 7, "7"},
      {"big integer stays exact", R"({"id":"t"})", 9007199254740993LL, "9007199254740992"},
  };
  // The order of steps shows in the numbers. Mapping 2048 from 0..4095 to 0..100 gives 50.0122,
  // and one decimal place makes it 50. For 1.26 with fixed 1 and mod 10, rounding first gives 1.3
  // and then 13; multiplying first would give 12.6. With all four bounds a raw 20 on 0..10 maps on
  // to 200, but with only raw bounds it is clamped to 10. An incomplete range or an unknown action
  // leaves the value as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sent(c.tag, c.value), c.want);
  }
}

TEST(ConvertTest, WorkedExampleStepByStep) {
  auto t = MustTag(R"({"id":"t","tagValue":{"minRaw":0,"maxRaw":4095,"minValue":0,"maxValue":100}})");
  EXPECT_EQ(ToDouble(convertValue(t, "2048")), 50.01221001221001);
  // Only the rounding changes on the same tag, so the difference between the two results comes
  // from that step alone.
  t.fixed = 1;
  EXPECT_EQ(ToDouble(convertValue(t, "2048")), 50.0);
}

TEST(ConvertTest, DecimalTextIsShortestExact) {
  EXPECT_EQ(DecimalText(Json(0.1)), "0.1");
  EXPECT_EQ(DecimalText(Json(-7)), "-7");
  // This is the largest unsigned 64-bit integer. A double cannot hold it, so the text has to be
  // made from the integer itself.
  EXPECT_EQ(DecimalText(Json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(DecimalText(Json(1e21)), "1e+21");
}

TEST(ConvertTest, TagsOfTheWrongShapeAreRejected) {
  // The value 4294967296 is 2^32: it must be refused and not wrapped to 0 in a 32-bit field.
  // Numbers given as text, a list in place of an object and a bare string are refused as well,
  // with no attempt at conversion.
  const char* bad[] = {
      R"({"id":"t","fixed":1.5})",
      R"({"id":"t","fixed":4294967296})",
      R"({"id":5})",
      R"({"id":"t","tagValue":{"minRaw":"0"}})",
      R"({"id":"t","range":{"active":1}})",
      R"({"id":"t","range":[]})",
      R"("t")",
  };
  for (const char* j : bad) {
    SCOPED_TRACE(j);
    EXPECT_FALSE(DecodeTag(Json::parse(j)));
  }
  // A null setting is accepted, and so are unknown keys, so a tag may carry data that this code
  // does not use.
  EXPECT_TRUE(DecodeTag(Json::parse(R"({"id":"t","fixed":null,"extra":{"x":1}})")));
}
