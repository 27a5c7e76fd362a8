/*
 * Decides what kind a scalar is and fits a Value to the kind of a settings field. ResolveScalar
 * tries null, booleans, integers and floats in turn and falls back to text. Convert runs it on
 * text meant for most other kinds, then narrows the result to the field's kind. A value that does
 * not fit becomes that kind's zero value; only durations report an error.
 */
#include "engine/config/field.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace engine::config {

namespace {
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// YAML 1.1 spellings that a boolean field accepts, besides true and false.
bool TextBool(std::string_view s, bool& out) {
  static constexpr std::string_view yes[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view no[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : yes) {
    if (s == w) return out = true, true;
  }
  for (auto w : no) {
    if (s == w) return out = false, true;
  }
  return false;
}

// An empty result means the text is no integer or does not fit 64 bits, and ResolveScalar then
// tries ParseFloat. So 18446744073709551616, one above the Uint range, ends up as a float.
std::optional<Value> ParseInteger(std::string_view s) {
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  // The size test leaves a bare "0x" to the decimal parse, which stops at the x and fails. A
  // leading zero alone has no meaning: "010" is 10, while "0o10" is 8.
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'o' || d[1] == 'b')) {
    base = d[1] == 'x' ? 16 : d[1] == 'o' ? 8 : 2;
    d.remove_prefix(2);
  }
  if (d.empty()) return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), u, base);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  if (!neg) {
    // Int is preferred; Uint appears only above INT64_MAX.
    if (u <= uint64_t(INT64_MAX)) return Value(int64_t(u));
    return Value(u);
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX and has no positive int64_t to negate,
  // so it is handled by itself.
  if (u <= uint64_t(INT64_MAX) + 1) return Value(u == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(u));
  return std::nullopt;
}

std::optional<Value> ParseFloat(std::string_view s) {
  static constexpr std::string_view inf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  for (auto w : inf) {
    if (s == w) return Value(std::numeric_limits<double>::infinity());
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  // The shape is checked by hand because from_chars alone would accept "inf" and "nan" and stop
  // without an error at the second dot of "1.2.3".
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the dot count together, so "5." and ".5" pass and "." does not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars takes a leading minus but no plus.
  std::string_view t = s[0] == '+' ? s.substr(1) : s;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // A number beyond the range of double, such as "1e999", stays text.
  if (r.ec != std::errc()) return std::nullopt;
  return Value(d);
}

// A number of any kind as int64; false when it does not fit or is not integral.
bool ToInt(const Value& v, int64_t& out) {
  switch (v.kind()) {
    case Value::Kind::Int: out = v.AsInt(); return true;
    case Value::Kind::Uint:
      if (v.AsUint() > uint64_t(INT64_MAX)) return false;
      out = int64_t(v.AsUint());
      return true;
    case Value::Kind::Float: {
      double d = v.AsFloat();
      // The bounds sit just inside the int64 range, since INT64_MAX itself rounds up as a double
      // and casting that would overflow. NaN fails the trunc comparison and infinity the bounds.
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
      out = int64_t(d);
      return true;
    }
    default: return false;
  }
}
}  // namespace

// Only true and false, in three spellings each, are booleans here; "yes" stays text until a
// boolean field accepts it through TextBool.
Value ResolveScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (auto i = ParseInteger(s)) return *i;
  if (auto f = ParseFloat(s)) return *f;
  return Value(s);
}

Value ZeroOf(LeafKind kind) {
  switch (kind) {
    case LeafKind::Bool: return Value(false);
    case LeafKind::Int: return Value(int64_t(0));
    case LeafKind::Uint: return Value(uint64_t(0));
    case LeafKind::Float: return Value(0.0);
    case LeafKind::String: return Value(std::string());
    case LeafKind::Duration: return Value(Duration(0));
    case LeafKind::Regexp: return Value(Regexp());
    case LeafKind::List: return Value(Value::List{});
    case LeafKind::Map: return Value(Value::Map{});
    case LeafKind::Other: return Value();
  }
  return Value();
}

util::Result<Value> Convert(LeafKind kind, const Value& v) {
  // Text from an environment variable or a quoted YAML scalar is read as YAML would read it
  // unquoted, so "10" fills an integer and "true" a boolean.
  Value in = v;
  if (v.IsString() && kind != LeafKind::String && kind != LeafKind::Duration && kind != LeafKind::Regexp) {
    in = ResolveScalar(v.AsString());
  }
  switch (kind) {
    case LeafKind::Bool: {
      if (in.kind() == Value::Kind::Bool) return in;
      bool b = false;
      // Words like "on" survive ResolveScalar as text, so the original is tried against the wider
      // list.
      if (v.IsString() && TextBool(v.AsString(), b)) return Value(b);
      return ZeroOf(kind);
    }
    case LeafKind::Int: {
      int64_t i = 0;
      // 3.0 gives 3, while 3.5 gives 0.
      return ToInt(in, i) ? Value(i) : ZeroOf(kind);
    }
    case LeafKind::Uint: {
      if (in.kind() == Value::Kind::Uint) return in;
      int64_t i = 0;
      // A negative number gives 0 instead of wrapping to a huge one.
      return ToInt(in, i) && i >= 0 ? Value(uint64_t(i)) : ZeroOf(kind);
    }
    case LeafKind::Float:
      switch (in.kind()) {
        case Value::Kind::Int: return Value(double(in.AsInt()));
        case Value::Kind::Uint: return Value(double(in.AsUint()));
        case Value::Kind::Float: return in;
        default: return ZeroOf(kind);
      }
    case LeafKind::String:
      if (v.IsList() || v.IsMap()) return ZeroOf(kind);
      return Value(v.Text());
    case LeafKind::Duration: {
      if (v.kind() == Value::Kind::Duration) return v;
      if (v.IsNull() || (v.IsString() && v.AsString().empty())) return Value(Duration(0));
      if (v.IsNumber()) {
        // Zero is the same in every unit, so the number 0 passes.
        if (v.IsZero()) return Value(Duration(0));
        return util::Error("number without unit");
      }
      // Digits alone lack a unit in text too, so the strings "10" and "0" both fail here.
      if (!v.IsString() || IsDigits(v.AsString())) return util::Error("number without unit");
      auto d = ParseDuration(v.AsString());
      if (!d) return d.error();
      return Value(*d);
    }
    case LeafKind::Regexp: {
      if (v.kind() == Value::Kind::Regexp) return v;
      auto r = Regexp::Compile(v.Text());
      // A pattern that does not compile gives a default-built Regexp and no error.
      return r ? Value(*r) : ZeroOf(kind);
    }
    case LeafKind::List: {
      if (!v.IsList()) return ZeroOf(kind);
      Value::List l;
      for (auto& e : v.AsList()) {
        // One nested element empties the whole list; it is not skipped by itself.
        if (e.IsList() || e.IsMap()) return ZeroOf(kind);
        l.emplace_back(e.Text());
      }
      return Value(std::move(l));
    }
    case LeafKind::Map: {
      if (!v.IsMap()) return ZeroOf(kind);
      Value::Map m;
      for (auto& [k, e] : v.AsMap()) {
        if (e.IsList() || e.IsMap()) return ZeroOf(kind);
        m.emplace(k, Value(e.Text()));
      }
      return Value(std::move(m));
    }
    case LeafKind::Other: return Value();
  }
  return Value();
}

}  // namespace engine::config
