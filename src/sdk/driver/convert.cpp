#include "sdk/driver/convert.h"

#include <boost/multiprecision/cpp_dec_float.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sdk::driver {

namespace {

using Dec = boost::multiprecision::cpp_dec_float_50;

// field is the full path, so an error inside a nested object names, for example, tagValue.minRaw.
Error WrongType(const std::string& field, const Json& v, const char* want) {
  return Error(fmt::format("json: cannot decode {} {} into tag field {} of type {}", v.type_name(), v.dump(), field,
                           want));
}

// A missing key and an explicit null both give an empty optional; only a present value of another
// type is an error. Number and Float follow the same rule.
Result<std::optional<std::string>> Text(const Json& obj, const char* key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return WrongType(path + key, *it, "string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::string>> Number(const Json& obj, const char* key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_number()) return WrongType(path + key, *it, "number");
  return std::optional<std::string>(DecimalText(*it));
}

Result<std::optional<double>> Float(const Json& obj, const char* key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return WrongType(path + key, *it, "float64");
  return std::optional<double>(it->get<double>());
}

Dec RoundPlaces(const Dec& v, int places) {
  Dec scale = boost::multiprecision::pow(Dec(10), places);
  Dec r = boost::multiprecision::floor(boost::multiprecision::abs(v) * scale + Dec("0.5")) / scale;
  return v < 0 ? Dec(-r) : r;
}

// A precision of 0 asks for full precision, not for zero digits.
std::string Str(const Dec& v) { return Dec(v).str(0, std::ios_base::scientific); }

}  // namespace

std::string DecimalText(const Json& number) {
  // Unsigned comes first because is_number_integer is true for it too, and values above the int64
  // range would turn negative. Integers bypass double, which would change 9007199254740993 to
  // 9007199254740992.
  if (number.is_number_integer() && number.is_number_unsigned()) return std::to_string(number.get<uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<int64_t>());
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 0.1 stays "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number.get<double>());
  return std::string(buf, end);
}

// Stops at the first field of the wrong type and returns its error, never a partly filled tag.
// Unknown keys are ignored.
Result<Tag> DecodeTag(const Json& j) {
  Tag t;
  if (!j.is_object()) return WrongType("", j, "Tag");
  auto id = Text(j, "id", "");
  if (!id) return id.error();
  t.id = id->value_or("");
  auto name = Text(j, "name", "");
  if (!name) return name.error();
  t.name = name->value_or("");
  if (auto it = j.find("tagValue"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return WrongType("tagValue", *it, "TagValue");
    TagValue tv;
    for (auto [key, dst] : {std::pair{"minValue", &tv.minValue}, {"maxValue", &tv.maxValue}, {"minRaw", &tv.minRaw},
                            {"maxRaw", &tv.maxRaw}}) {
      auto n = Number(*it, key, "tagValue.");
      if (!n) return n.error();
      *dst = *n;
    }
    t.tagValue = tv;
  }
  if (auto it = j.find("fixed"); it != j.end() && !it->is_null()) {
    // A float is refused even when it is whole, so 2.0 is an error while 2 is accepted.
    if (!it->is_number_integer()) return WrongType("fixed", *it, "int32");
    // Large unsigned values must be compared as uint64: 18446744073709551615 read as int64 would
    // be -1 and pass the check.
    bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= uint64_t(INT32_MAX)
                                         : it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX;
    if (!fits) return WrongType("fixed", *it, "int32");
    t.fixed = static_cast<int32_t>(it->get<int64_t>());
  }
  auto mod = Number(j, "mod", "");
  if (!mod) return mod.error();
  t.mod = *mod;
  if (auto it = j.find("range"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return WrongType("range", *it, "Range");
    TagRange r;
    for (auto [key, dst] : {std::pair{"minValue", &r.minValue}, {"maxValue", &r.maxValue}, {"fixedValue", &r.fixedValue}}) {
      auto n = Float(*it, key, "range.");
      if (!n) return n.error();
      *dst = *n;
    }
    auto active = Text(*it, "active", "range.");
    if (!active) return active.error();
    r.active = *active;
    t.range = r;
  }
  return t;
}

// Scales, then rounds, then multiplies. With raw 0 to 100, engineering 0 to 50, fixed 0 and mod 2,
// "25" becomes 12.5, then 13, then 26. The value must be decimal text, as the Dec constructor
// throws on anything else.
std::string convertValue(const Tag& tag, const std::string& value) {
  Dec v(value);
  if (tag.tagValue) {
    const auto& tv = *tag.tagValue;
    Dec clamped = v;
    if (tv.minRaw && clamped < Dec(*tv.minRaw)) clamped = Dec(*tv.minRaw);
    if (tv.maxRaw && clamped > Dec(*tv.maxRaw)) clamped = Dec(*tv.maxRaw);
    // The mapping needs all four bounds and a raw span that is not zero, since it divides by that
    // span. Otherwise the value is only clamped: with just minRaw 0, -5 becomes 0.
    if (tv.minRaw && tv.maxRaw && tv.minValue && tv.maxValue && Dec(*tv.maxRaw) != Dec(*tv.minRaw)) {
      // Mapped from the value before clamping: raw values outside the raw range map outside
      // the engineering range.
      Dec q = RoundPlaces((v - Dec(*tv.minRaw)) / (Dec(*tv.maxRaw) - Dec(*tv.minRaw)), 16);
      v = q * (Dec(*tv.maxValue) - Dec(*tv.minValue)) + Dec(*tv.minValue);
    } else {
      v = clamped;
    }
  }
  if (tag.fixed) v = RoundPlaces(v, *tag.fixed);
  // Applied after rounding, so the result can have a different number of places than fixed asks
  // for.
  if (tag.mod) v = v * Dec(*tag.mod);
  return Str(v);
}

// An empty result tells the caller to drop the value. Both limits count as inside, and an
// incomplete range leaves the value alone. For limits 0 to 10 and a value of 12, "boundary" gives
// 10 and "discard" gives nothing.
std::optional<double> convertRange(const Tag& tag, double value) {
  if (!tag.range) return value;
  const auto& r = *tag.range;
  if (!r.minValue || !r.maxValue || !r.active) return value;
  if (*r.minValue <= value && value <= *r.maxValue) return value;
  if (*r.active == "fixed") return r.fixedValue ? *r.fixedValue : value;
  if (*r.active == "discard") return std::nullopt;
  if (*r.active == "boundary") {
    if (value < *r.minValue) return *r.minValue;
    if (value > *r.maxValue) return *r.maxValue;
  }
  // Reached by an unknown active text, and by NaN under "boundary", because NaN fails every
  // comparison above.
  return value;
}

// Text that does not start with a number gives 0 and no error.
double ToDouble(const std::string& decimal) { return std::strtod(decimal.c_str(), nullptr); }

Json FloatJson(double v) {
  // Whole values are written as integers, so 3.0 appears as 3. The limit lies just under 2^63,
  // about 9.223e18, beyond which the cast would overflow.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) return Json(static_cast<int64_t>(v));
  return Json(v);
}

}  // namespace sdk::driver
