#pragma once
// Scaling of numeric point values by their tag: linear mapping, rounding and factor in exact
// decimal arithmetic, then the range check on the 64-bit float.
#include "engine/util/error.h"
#include "sdk/driver/records.h"

#include <optional>
#include <string>

namespace sdk::driver {

using engine::util::Error;
using engine::util::Result;

// Decimal numbers are kept as their decimal text.
struct TagValue {
  std::optional<std::string> minValue, maxValue, minRaw, maxRaw;
};
struct TagRange {
  std::optional<double> minValue, maxValue;
  std::optional<std::string> active;
  std::optional<double> fixedValue;
};
struct Tag {
  std::string id;
  std::string name;
  std::optional<TagValue> tagValue;
  std::optional<int32_t> fixed;
  std::optional<std::string> mod;
  std::optional<TagRange> range;
};

// Reads j as a tag; a member of the wrong type is an error naming it.
Result<Tag> DecodeTag(const Json& j);
// The exact decimal of a JSON number: integers unchanged, floats as the shortest text that
// reads back to the same double.
std::string DecimalText(const Json& number);
// Decimal text through tagValue (mapping, 16 places for the quotient), fixed and mod.
std::string convertValue(const Tag& tag, const std::string& value);
// None when the range check discards the value.
std::optional<double> convertRange(const Tag& tag, double value);
// The double nearest to a decimal text.
double ToDouble(const std::string& decimal);
// A double as JSON the way the platform reads numbers: integral values without a fraction.
Json FloatJson(double v);

}  // namespace sdk::driver
