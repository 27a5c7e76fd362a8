#pragma once
// AMF0 and AMF3 (the value encodings of RTMP commands and script data). Decoding reads either
// form into one Value tree (AMF0's switch marker 0x11 reads one AMF3 value); encoding writes
// AMF0, which every peer accepts in replies. Input is untrusted: nesting depth and reference
// tables are bounded, and any fault is an error, never a crash.
#include "engine/util/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::codec::amf {

enum class Type : uint8_t { Number, Boolean, String, Object, Null, Undefined, Array, Date, Bytes };

// One decoded value. Objects and ECMA/associative arrays keep their properties in order;
// strict/dense arrays keep their items. AMF3 integers become numbers, byte arrays Bytes.
struct Value {
  Type type = Type::Undefined;
  double num = 0;
  bool flag = false;
  std::string str;
  std::vector<std::pair<std::string, Value>> props;
  std::vector<Value> items;
  bool ecma = false;  // written as an ECMA array instead of an object

  static Value Num(double v) { Value x; x.type = Type::Number; x.num = v; return x; }
  static Value Bool(bool v) { Value x; x.type = Type::Boolean; x.flag = v; return x; }
  static Value Str(std::string v) { Value x; x.type = Type::String; x.str = std::move(v); return x; }
  static Value Nil() { Value x; x.type = Type::Null; return x; }
  static Value Obj(std::vector<std::pair<std::string, Value>> p = {}) {
    Value x; x.type = Type::Object; x.props = std::move(p); return x;
  }

  // The property named k, or null when absent (or not an object).
  const Value* Get(std::string_view k) const;
  // The property's text / number, or the fallback.
  std::string GetStr(std::string_view k, std::string fallback = {}) const;
  double GetNum(std::string_view k, double fallback = 0) const;
};

// Limits of one decode.
inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxRefs = 4096;

// Decodes every AMF0 value in data, in order (AMF3 values where 0x11 introduces them).
util::Result<std::vector<Value>> DecodeAMF0(std::span<const uint8_t> data);
// Decodes every AMF3 value in data.
util::Result<std::vector<Value>> DecodeAMF3(std::span<const uint8_t> data);

// AMF0 writer.
class Encoder {
 public:
  Encoder& Add(const Value& v);
  Encoder& Num(double v) { return Add(Value::Num(v)); }
  Encoder& Str(std::string_view s);
  Encoder& Nil() { out_.push_back(0x05); return *this; }
  Encoder& Bool(bool b) { return Add(Value::Bool(b)); }
  const std::vector<uint8_t>& Bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  void Put16(uint16_t v);
  void Put32(uint32_t v);
  void Key(std::string_view k);
  std::vector<uint8_t> out_;
};

}  // namespace engine::codec::amf
