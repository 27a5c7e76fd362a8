#pragma once
// Field metadata and type-erased access to one settings field. A settings record lists its
// fields once, in a visit() member:
//   template <class V> void visit(V& v) {
//     v("PubAudio", PubAudio, {.def = "true", .desc = "是否发布音频"});
//     v("Publish", Publish);  // a nested record is a group
//   }
// The tree, defaults, environment overrides, YAML/JSON forms and the form schema are all built
// from that list.
#include "engine/config/value.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace engine::config {

struct Meta {
  std::string_view def = {};    // default value, as text
  std::string_view desc = {};   // description (form tooltip)
  std::string_view enums = {};  // "0:label,1:label"
  std::string_view yaml = {};   // key when it differs from the lower-cased name; "-" excludes
  std::string_view key = {};    // map leaves: title of the key column
  std::string_view value = {};  // map leaves: title of the value column
  bool secret = false;     // never shown or logged (passwords, keys)
};

// Settings changes write record fields on an API task while streams starting on other tasks copy
// those records (a publisher's Publish, a subscriber's Subscribe, the pull lists): every write
// through a tree holds this exclusively, every copy of a changeable record shares it.
std::shared_mutex& FieldsLock();
template <class T>
T Snapshot(const T& field) {
  std::shared_lock lk(FieldsLock());
  return field;
}

enum class LeafKind { Bool, Int, Uint, Float, String, Duration, Regexp, List, Map, Other };

// Converts v to a leaf's kind the way a settings file decodes. Durations need a unit: a bare
// number or unitless text is an error; other kinds never fail and give the zero value instead.
util::Result<Value> Convert(LeafKind kind, const Value& v);
// Resolves an unquoted YAML scalar: null, booleans, integers, floats, else text.
Value ResolveScalar(std::string_view text);
Value ZeroOf(LeafKind kind);

// Reads and writes one field through its address.
class Slot {
 public:
  virtual ~Slot() = default;
  virtual LeafKind Kind() const = 0;
  virtual Value Get() const = 0;
  // v must already have Kind() (see Convert).
  virtual void Set(const Value& v) = 0;
};

namespace detail {
struct NullVisitor {
  template <class T>
  void operator()(std::string_view, T&, Meta = {}) {}
};
}  // namespace detail

// A settings record: anything with a visit() field list.
template <class T>
concept Record = requires(T& t, detail::NullVisitor& v) { t.visit(v); };

template <class T>
class LeafSlot final : public Slot {
 public:
  explicit LeafSlot(T* p) : p_(p) {}
  LeafKind Kind() const override {
    if constexpr (std::is_same_v<T, bool>) return LeafKind::Bool;
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return LeafKind::Int;
    else if constexpr (std::is_integral_v<T>) return LeafKind::Uint;
    else if constexpr (std::is_floating_point_v<T>) return LeafKind::Float;
    else if constexpr (std::is_same_v<T, std::string>) return LeafKind::String;
    else if constexpr (std::is_same_v<T, Duration>) return LeafKind::Duration;
    else if constexpr (std::is_same_v<T, Regexp>) return LeafKind::Regexp;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return LeafKind::List;
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return LeafKind::Map;
    else return LeafKind::Other;
  }
  Value Get() const override {
    if constexpr (std::is_same_v<T, bool>) return Value(*p_);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return Value(int64_t(*p_));
    else if constexpr (std::is_integral_v<T>) return Value(uint64_t(*p_));
    else if constexpr (std::is_floating_point_v<T>) return Value(double(*p_));
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Duration> || std::is_same_v<T, Regexp>)
      return Value(*p_);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      Value::List l;
      for (auto& s : *p_) l.emplace_back(s);
      return Value(std::move(l));
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      Value::Map m;
      for (auto& [k, s] : *p_) m.emplace(k, Value(s));
      return Value(std::move(m));
    } else {
      return Value();
    }
  }
  void Set(const Value& v) override {
    if (v.IsNull()) {
      *p_ = T{};
      return;
    }
    if constexpr (std::is_same_v<T, bool>) *p_ = v.AsBool();
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) *p_ = T(v.AsInt());
    else if constexpr (std::is_integral_v<T>) *p_ = T(v.AsUint());
    else if constexpr (std::is_floating_point_v<T>) *p_ = T(v.AsFloat());
    else if constexpr (std::is_same_v<T, std::string>) *p_ = v.AsString();
    else if constexpr (std::is_same_v<T, Duration>) *p_ = v.AsDuration();
    else if constexpr (std::is_same_v<T, Regexp>) *p_ = v.AsRegexp();
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      p_->clear();
      for (auto& e : v.AsList()) p_->push_back(e.Text());
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      p_->clear();
      for (auto& [k, e] : v.AsMap()) (*p_)[k] = e.Text();
    }
  }

 private:
  T* p_;
};

template <class T>
std::unique_ptr<Slot> MakeSlot(T& field) {
  return std::make_unique<LeafSlot<T>>(&field);
}

namespace detail {
// Gives every zero-valued leaf its `def` text, recursing into groups.
struct DefaultsVisitor {
  template <class T>
  void operator()(std::string_view, T& field, Meta meta = {}) {
    if constexpr (Record<T>) {
      field.visit(*this);
    } else {
      LeafSlot<T> slot(&field);
      if (!meta.def.empty() && slot.Get().IsZero()) {
        auto v = Convert(slot.Kind(), ResolveScalar(meta.def));
        if (v) slot.Set(*v);
      }
    }
  }
};
}  // namespace detail

template <Record R>
void ApplyDefaults(R& rec) {
  detail::DefaultsVisitor v;
  rec.visit(v);
}

// A record with every default applied.
template <Record R>
R Defaults() {
  R r{};
  ApplyDefaults(r);
  return r;
}

}  // namespace engine::config
