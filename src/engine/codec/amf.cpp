/*
 * Turns AMF0 and AMF3 bytes into Value trees and writes Value trees back as AMF0. Decoding runs
 * one Reader over the whole input: its methods recurse into nested values while sharing a read
 * position, a count of values and the tables that back references point into. An AMF0 stream may
 * switch to AMF3 for a single value, and the same Reader carries on. The first error ends the
 * decode and drops the values already read. Depth, value count and table sizes are all bounded,
 * since the input chooses them.
 */
#include "engine/codec/amf.h"

#include <bit>
#include <cstring>

namespace engine::codec::amf {

namespace {

const util::Error ErrShort("amf: value cut short");
const util::Error ErrMarker("amf: unknown or unsupported marker");
const util::Error ErrDeep("amf: nesting too deep");
const util::Error ErrRef("amf: bad reference");
const util::Error ErrBig("amf: too many values");

// Values one decode may produce, references counted by what they copy: a few bytes of input
// must not expand into gigabytes of copies.
constexpr size_t kMaxNodes = 1 << 16;

// Serves one decode. After an error the position may be in the middle of a value, so the Reader
// can't be resumed.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool Done() const { return pos_ >= d_.size(); }

  // Reads one marker byte and the value it announces. Each call takes at least that byte or fails,
  // which is why DecodeAll's loop ends.
  util::Result<Value> AMF0(int depth) {
    if (depth > kMaxDepth) return ErrDeep;
    if (++nodes_ > kMaxNodes) return ErrBig;
    uint8_t m;
    if (!U8(m)) return ErrShort;
    switch (m) {
      case 0x00: {
        double v;
        if (!F64(v)) return ErrShort;
        return Value::Num(v);
      }
      case 0x01: {
        uint8_t b;
        if (!U8(b)) return ErrShort;
        return Value::Bool(b != 0);
      }
      case 0x02:
      case 0x0C:
      case 0x0F: {
        uint32_t n;
        if (!(m == 0x02 ? U16(n) : U32(n))) return ErrShort;
        std::string s;
        if (!Bytes(n, s)) return ErrShort;
        return Value::Str(std::move(s));
      }
      case 0x03:
      case 0x08:
      case 0x10: {
        if (m == 0x08) {
          uint32_t count;
          // Skipping the count is harmless because nothing is allocated from it.
          if (!U32(count)) return ErrShort;  // a hint only; the end marker ends it
        }
        if (m == 0x10) {
          uint32_t n;
          std::string cls;
          if (!U16(n) || !Bytes(n, cls)) return ErrShort;
        }
        // The slot is taken before the members are read, so that an outer object gets a lower
        // index than the objects inside it. A member that refers to its own unfinished parent
        // finds the placeholder, a default Value, so no cycle can arise.
        size_t idx = refs0_.size();
        if (refs0_.size() >= kMaxRefs) return ErrBig;
        refs0_.emplace_back(Value(), size_t{0});
        Value o = Value::Obj();
        o.ecma = m == 0x08;
        size_t before = nodes_;
        while (true) {
          uint32_t n;
          std::string key;
          if (!U16(n) || !Bytes(n, key)) return ErrShort;
          // An empty key ends the object only when 0x09 follows; otherwise it is an ordinary
          // property with an empty name.
          if (key.empty() && pos_ < d_.size() && d_[pos_] == 0x09) {
            ++pos_;
            break;
          }
          auto v = AMF0(depth + 1);
          if (!v) return v.error();
          o.props.emplace_back(std::move(key), std::move(*v));
        }
        // Stores the object with its cost, itself included: with two numbers inside, nodes_ goes
        // from 1 to 3 and the cost is 3 - 1 + 1 = 3. The slot is found by index because nested
        // objects may have reallocated the table.
        refs0_[idx] = {o, nodes_ - before + 1};
        return o;
      }
      case 0x05:
        return Value::Nil();
      case 0x06:
        return Value{};
      case 0x07: {
        uint32_t i;
        if (!U16(i)) return ErrShort;
        if (i >= refs0_.size()) return ErrRef;
        // Charged before the copy is made. With a 1000-value object each reference costs 1001, its
        // own marker included, so the 65th one in a row passes kMaxNodes and fails.
        nodes_ += refs0_[i].second;
        if (nodes_ > kMaxNodes) return ErrBig;
        return refs0_[i].first;
      }
      case 0x0A: {
        uint32_t count;
        if (!U32(count)) return ErrShort;
        // Stops a huge count before the loop starts. The subtraction can't wrap, as pos_ never
        // goes beyond the end.
        if (count > d_.size() - pos_) return ErrShort;  // every item takes a byte at least
        Value a;
        a.type = Type::Array;
        for (uint32_t i = 0; i < count; ++i) {
          auto v = AMF0(depth + 1);
          if (!v) return v.error();
          a.items.push_back(std::move(*v));
        }
        return a;
      }
      case 0x0B: {
        Value d;
        d.type = Type::Date;
        // The time zone is read to move past it and then dropped.
        uint32_t tz;
        if (!F64(d.num) || !U16(tz)) return ErrShort;
        return d;
      }
      case 0x0D:
        return Value{};
      case 0x11:
        // The switch covers just this value; what follows it is read as AMF0 again. It counts as a
        // nesting level, so changing formats doesn't get round the depth limit.
        return AMF3(depth + 1);
      default:
        return ErrMarker;
    }
  }

  // The AMF3 counterpart of AMF0, under the same depth and value limits. In the types that can be
  // referenced, the low bit of the leading U29 tells an inline value (1) from a table index (0),
  // and the remaining bits are the length, count or index.
  util::Result<Value> AMF3(int depth) {
    if (depth > kMaxDepth) return ErrDeep;
    if (++nodes_ > kMaxNodes) return ErrBig;
    uint8_t m;
    if (!U8(m)) return ErrShort;
    switch (m) {
      case 0x00:
        return Value{};
      case 0x01:
        return Value::Nil();
      case 0x02:
      case 0x03:
        return Value::Bool(m == 0x03);
      case 0x04: {
        uint32_t u;
        if (!U29(u)) return ErrShort;
        // Integers are 29-bit two's complement, so bit 28 is the sign and is spread over the top
        // three bits: 0x1FFFFFFF becomes 0xFFFFFFFF, which is -1.
        int32_t v = (u & 0x10000000) ? int32_t(u | 0xE0000000) : int32_t(u);
        return Value::Num(v);
      }
      case 0x05: {
        double v;
        if (!F64(v)) return ErrShort;
        return Value::Num(v);
      }
      case 0x06: {
        auto s = String3();
        if (!s) return s.error();
        return Value::Str(std::move(*s));
      }
      case 0x07:
      case 0x0B:
      case 0x0C: {
        uint32_t h;
        if (!U29(h)) return ErrShort;
        if (!(h & 1)) return Ref3(h >> 1);
        std::string s;
        if (!Bytes(h >> 1, s)) return ErrShort;
        Value v = Value::Str(std::move(s));
        // Byte arrays share the string form and differ only in type; both XML forms stay plain
        // strings.
        if (m == 0x0C) v.type = Type::Bytes;
        return Keep3(v, 1);
      }
      case 0x08: {
        uint32_t h;
        if (!U29(h)) return ErrShort;
        if (!(h & 1)) return Ref3(h >> 1);
        Value d;
        d.type = Type::Date;
        if (!F64(d.num)) return ErrShort;
        return Keep3(d, 1);
      }
      case 0x09: {
        uint32_t h;
        if (!U29(h)) return ErrShort;
        if (!(h & 1)) return Ref3(h >> 1);
        uint32_t dense = h >> 1;
        // Reserved ahead of the contents so that nested values get later indices, as in the AMF0
        // objects.
        size_t idx = Reserve3();
        if (idx == SIZE_MAX) return ErrBig;
        size_t before = nodes_;
        Value a;
        a.type = Type::Array;
        // Named entries come first and an empty key ends them; the dense items follow without
        // keys.
        while (true) {
          auto k = String3();
          if (!k) return k.error();
          if (k->empty()) break;
          auto v = AMF3(depth + 1);
          if (!v) return v.error();
          a.props.emplace_back(std::move(*k), std::move(*v));
        }
        if (dense > d_.size() - pos_) return ErrShort;
        for (uint32_t i = 0; i < dense; ++i) {
          auto v = AMF3(depth + 1);
          if (!v) return v.error();
          a.items.push_back(std::move(*v));
        }
        refs3_[idx] = {a, nodes_ - before + 1};
        return a;
      }
      case 0x0A: {
        uint32_t h;
        if (!U29(h)) return ErrShort;
        if (!(h & 1)) return Ref3(h >> 1);
        Traits t;
        // Bit 1 tells inline traits from an index into traits_, bit 2 marks externalizable, bit 3
        // dynamic, and the rest counts the sealed names. For example, 0x2B is an inline object
        // with inline traits, dynamic, with 2 sealed names.
        if (!(h & 2)) {
          if ((h >> 2) >= traits_.size()) return ErrRef;
          // A copy, not a reference: reading the members can add to traits_ and move its elements.
          t = traits_[h >> 2];
        } else {
          if (h & 4) return ErrMarker;  // externalizable: its body is class-defined
          t.dynamic = (h & 8) != 0;
          uint32_t sealed = h >> 4;
          // The class name is not kept, but it must be read through String3 so that it enters the
          // string table and later indices stay right.
          auto cls = String3();
          if (!cls) return cls.error();
          if (sealed > d_.size() - pos_) return ErrShort;
          for (uint32_t i = 0; i < sealed; ++i) {
            auto k = String3();
            if (!k) return k.error();
            t.names.push_back(std::move(*k));
          }
          if (traits_.size() >= kMaxRefs) return ErrBig;
          traits_.push_back(t);
        }
        size_t idx = Reserve3();
        if (idx == SIZE_MAX) return ErrBig;
        size_t before = nodes_;
        Value o = Value::Obj();
        // Sealed values come without keys, in the order of the names in the traits; dynamic
        // members then bring their own keys until an empty one.
        for (auto& k : t.names) {
          auto v = AMF3(depth + 1);
          if (!v) return v.error();
          o.props.emplace_back(k, std::move(*v));
        }
        while (t.dynamic) {
          auto k = String3();
          if (!k) return k.error();
          if (k->empty()) break;
          auto v = AMF3(depth + 1);
          if (!v) return v.error();
          o.props.emplace_back(std::move(*k), std::move(*v));
        }
        refs3_[idx] = {o, nodes_ - before + 1};
        return o;
      }
      default:
        return ErrMarker;
    }
  }

 private:
  // The shape of an AMF3 object, which later objects can reuse by index instead of repeating their
  // names.
  struct Traits {
    bool dynamic = false;
    std::vector<std::string> names;
  };

  // The fixed-size readers and Bytes are big-endian where order matters, and move pos_ only when
  // the whole item is there.
  bool U8(uint8_t& v) {
    if (pos_ + 1 > d_.size()) return false;
    v = d_[pos_++];
    return true;
  }
  bool U16(uint32_t& v) {
    if (pos_ + 2 > d_.size()) return false;
    v = uint32_t(d_[pos_]) << 8 | d_[pos_ + 1];
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (pos_ + 4 > d_.size()) return false;
    v = uint32_t(d_[pos_]) << 24 | uint32_t(d_[pos_ + 1]) << 16 | uint32_t(d_[pos_ + 2]) << 8 | d_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool F64(double& v) {
    if (pos_ + 8 > d_.size()) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = u << 8 | d_[pos_ + size_t(i)];
    pos_ += 8;
    v = std::bit_cast<double>(u);
    return true;
  }
  bool Bytes(size_t n, std::string& s) {
    // Comparing with the remainder avoids the overflow that pos_ + n could have.
    if (n > d_.size() - pos_) return false;
    s.assign(reinterpret_cast<const char*>(d_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  // Reads 1 to 4 bytes: the first three give 7 bits each and use the top bit as a continuation
  // flag, the fourth gives all 8, for 29 bits in total. 0x81 0x00 is 1 * 128 + 0 = 128.
  bool U29(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b;
      if (!U8(b)) return false;
      if (i == 3) {
        v = v << 8 | b;
        return true;
      }
      v = v << 7 | (b & 0x7f);
      if (!(b & 0x80)) return true;
    }
    return true;
  }
  util::Result<std::string> String3() {
    uint32_t h;
    if (!U29(h)) return ErrShort;
    if (!(h & 1)) {
      if ((h >> 1) >= strings_.size()) return ErrRef;
      return strings_[h >> 1];
    }
    std::string s;
    if (!Bytes(h >> 1, s)) return ErrShort;
    // Empty strings take no table slot in AMF3; storing them would shift each later index.
    if (!s.empty()) {
      if (strings_.size() >= kMaxRefs) return ErrBig;
      strings_.push_back(s);
    }
    return s;
  }
  // Returns SIZE_MAX when the table is full. The caller fills the slot by index once the value is
  // complete.
  size_t Reserve3() {
    if (refs3_.size() >= kMaxRefs) return SIZE_MAX;
    refs3_.emplace_back(Value(), size_t{0});
    return refs3_.size() - 1;
  }
  // For values without children, which can be stored at once because nothing inside them needs a
  // later index.
  util::Result<Value> Keep3(const Value& v, size_t nodes) {
    if (refs3_.size() >= kMaxRefs) return ErrBig;
    refs3_.push_back({v, nodes});
    return v;
  }
  util::Result<Value> Ref3(uint32_t i) {
    if (i >= refs3_.size()) return ErrRef;
    nodes_ += refs3_[i].second;
    if (nodes_ > kMaxNodes) return ErrBig;
    return refs3_[i].first;
  }

  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  size_t nodes_ = 0;
  // Each entry pairs a value with the number of nodes that copying it costs. AMF0 and AMF3 number
  // their references separately.
  std::vector<std::pair<Value, size_t>> refs0_, refs3_;
  std::vector<std::string> strings_;
  std::vector<Traits> traits_;
};

// One Reader serves all top-level values, so a later one can refer back to an earlier one. Empty
// input gives an empty vector, not an error.
template <bool Three>
util::Result<std::vector<Value>> DecodeAll(std::span<const uint8_t> data) {
  Reader r(data);
  std::vector<Value> out;
  while (!r.Done()) {
    auto v = Three ? r.AMF3(0) : r.AMF0(0);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// A linear search in which the first of duplicate keys wins. The pointer goes into props, so
// changing props may invalidate it.
const Value* Value::Get(std::string_view k) const {
  for (auto& [name, v] : props) {
    if (name == k) return &v;
  }
  return nullptr;
}

// The fallback also covers a value of another type; nothing is converted, so a number is not
// returned as text.
std::string Value::GetStr(std::string_view k, std::string fallback) const {
  auto* v = Get(k);
  return v && v->type == Type::String ? v->str : fallback;
}

double Value::GetNum(std::string_view k, double fallback) const {
  auto* v = Get(k);
  return v && v->type == Type::Number ? v->num : fallback;
}

util::Result<std::vector<Value>> DecodeAMF0(std::span<const uint8_t> data) { return DecodeAll<false>(data); }
util::Result<std::vector<Value>> DecodeAMF3(std::span<const uint8_t> data) { return DecodeAll<true>(data); }

void Encoder::Put16(uint16_t v) {
  out_.push_back(uint8_t(v >> 8));
  out_.push_back(uint8_t(v));
}

void Encoder::Put32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(uint8_t(v >> s));
}

void Encoder::Key(std::string_view k) {
  // The length field has 16 bits and keys have no long form, so only the first 65535 bytes are
  // written.
  k = k.substr(0, 0xffff);
  Put16(uint16_t(k.size()));
  out_.insert(out_.end(), k.begin(), k.end());
}

Encoder& Encoder::Str(std::string_view s) {
  // 65535 bytes still fit the short form; 65536 need the long marker with its 32-bit length.
  if (s.size() > 0xffff) {
    out_.push_back(0x0C);
    Put32(uint32_t(s.size()));
  } else {
    out_.push_back(0x02);
    Put16(uint16_t(s.size()));
  }
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

// Appends v and, by recursion, its children. References are never written, so repeated values are
// written out in full each time.
Encoder& Encoder::Add(const Value& v) {
  switch (v.type) {
    case Type::Number: {
      out_.push_back(0x00);
      uint64_t u = std::bit_cast<uint64_t>(v.num);
      for (int s = 56; s >= 0; s -= 8) out_.push_back(uint8_t(u >> s));
      break;
    }
    case Type::Boolean:
      out_.push_back(0x01);
      out_.push_back(v.flag ? 1 : 0);
      break;
    case Type::String:
    // Bytes are written as a string, so they decode as String afterwards.
    case Type::Bytes:
      Str(v.str);
      break;
    case Type::Object:
      if (v.ecma) {
        out_.push_back(0x08);
        Put32(uint32_t(v.props.size()));
      } else {
        out_.push_back(0x03);
      }
      for (auto& [k, p] : v.props) {
        Key(k);
        Add(p);
      }
      // A zero-length key and 0x09 end both object forms. A property with an empty name can't be
      // mistaken for this, as Add never starts a value with 0x09.
      Put16(0);
      out_.push_back(0x09);
      break;
    case Type::Array:
      out_.push_back(0x0A);
      Put32(uint32_t(v.items.size()));
      for (auto& i : v.items) Add(i);
      break;
    case Type::Date: {
      out_.push_back(0x0B);
      uint64_t u = std::bit_cast<uint64_t>(v.num);
      for (int s = 56; s >= 0; s -= 8) out_.push_back(uint8_t(u >> s));
      Put16(0);
      break;
    }
    case Type::Null:
      out_.push_back(0x05);
      break;
    case Type::Undefined:
      out_.push_back(0x06);
      break;
  }
  return *this;
}

}  // namespace engine::codec::amf
