#pragma once
// Value: the dynamic value of the configuration tree. Files, environment variables, API bodies
// and settings fields all meet in this form before a leaf converts them to its own type.
#include "engine/util/duration.h"
#include "engine/util/error.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace engine::config {

using Duration = std::chrono::nanoseconds;

using util::ParseDuration;
// Go's duration text ("1m30s"); the inverse of ParseDuration.
std::string FormatDuration(Duration d);

// One compiled regular expression (RE2 syntax), or none.
class Regexp {
 public:
  Regexp() = default;
  static util::Result<Regexp> Compile(std::string_view source);
  bool Valid() const { return re_ != nullptr; }
  const std::string& String() const { return src_; }
  // Finds the first match anywhere in s; groups[0] is the whole match, then every group.
  bool Find(std::string_view s, std::vector<std::string>* groups = nullptr) const;
  bool operator==(const Regexp& o) const { return src_ == o.src_; }

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::string src_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Duration, Regexp, List, Map };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Duration d) : v_(d) {}
  Value(config::Regexp r) : v_(std::move(r)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const { return Kind(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsMap() const { return kind() == Kind::Map; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsNumber() const { return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Float; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  Duration AsDuration() const { return std::get<Duration>(v_); }
  const config::Regexp& AsRegexp() const { return std::get<config::Regexp>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // The scalar as text the way YAML prints it ("10", "true", "1.5", "10s"); empty for null,
  // lists and maps.
  std::string Text() const;
  // A number kind that equals zero, false, an empty text or null.
  bool IsZero() const;

  // Same kind and value; lists and maps compare deeply; regexps by source.
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Duration, config::Regexp, List, Map> v_;
};

}  // namespace engine::config
