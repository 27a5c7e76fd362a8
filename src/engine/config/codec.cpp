/*
 * Turns YAML and JSON text into Value trees and back. Both parsers let the library build its own
 * tree first, then walk it recursively into a Value, and both turn exceptions into a util::Error.
 * Durations and regexps go out as text and come back as strings, so a field regains its kind only
 * through Convert. ResolveScalar is used for YAML in both directions, which keeps reading and
 * writing agreed on what counts as text.
 */
#include "engine/config/codec.h"

#include "engine/config/codec_json.h"
#include "engine/config/field.h"

#include <yaml-cpp/yaml.h>

#include <stdexcept>

namespace engine::config {

namespace {
// Settings are a few levels deep and a few hundred values large. The bounds keep a hostile
// body from overflowing the stack (nesting) or memory (aliases, which the node graph shares
// and the conversion would expand at every use: "billion laughs").
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100000;

struct TooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The count lives in the reader, so each document needs a fresh one. An aliased node is counted
// again at every use, because the limit is on the size after expansion.
struct YamlReader {
  std::size_t nodes = 0;
  Value Read(const YAML::Node& n, int depth) {
    // The root is at depth 0, so a value inside 64 nested containers still passes and one inside
    // 65 throws.
    if (depth > kMaxDepth) throw TooLarge("settings nest deeper than " + std::to_string(kMaxDepth) + " levels");
    if (++nodes > kMaxNodes) throw TooLarge("settings hold more than " + std::to_string(kMaxNodes) + " values");
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: return Value();
      case YAML::NodeType::Scalar:
        // yaml-cpp tags quoted scalars "!" and plain ones "?".
        if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return Value(n.Scalar());
        return ResolveScalar(n.Scalar());
      case YAML::NodeType::Sequence: {
        Value::List l;
        for (const auto& e : n) l.push_back(Read(e, depth + 1));
        return Value(std::move(l));
      }
      case YAML::NodeType::Map: {
        Value::Map m;
        for (const auto& kv : n) m.insert_or_assign(kv.first.Scalar(), Read(kv.second, depth + 1));
        return Value(std::move(m));
      }
    }
    return Value();
  }
};

void Emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out << YAML::Null; break;
    case Value::Kind::String: {
      const auto& s = v.AsString();
      // Text that would resolve to something else gets quotes: the string "10" would come back as
      // an integer and an empty one as null. Quoted scalars are tagged "!", which Read takes as
      // text without resolving.
      if (s.empty() || !ResolveScalar(s).IsString()) {
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      break;
    }
    case Value::Kind::List:
      out << YAML::BeginSeq;
      for (auto& e : v.AsList()) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case Value::Kind::Map:
      out << YAML::BeginMap;
      for (auto& [k, e] : v.AsMap()) {
        out << YAML::Key << k << YAML::Value;
        Emit(out, e);
      }
      out << YAML::EndMap;
      break;
    default: out << v.Text(); break;
  }
}
}  // namespace

util::Result<Value> ParseYaml(std::string_view text) {
  try {
    return YamlReader().Read(YAML::Load(std::string(text)), 0);
  } catch (const std::exception& e) {
    // Syntax errors from yaml-cpp and TooLarge both end here, so callers get an error value.
    return util::Error(e.what());
  }
}

std::string ToYaml(const Value& v) {
  YAML::Emitter out;
  out.SetIndent(4);
  if (v.IsMap() && v.AsMap().empty()) return "{}\n";
  Emit(out, v);
  std::string s = out.c_str();
  return s + "\n";
}

nlohmann::ordered_json ToJsonValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::Uint: return v.AsUint();
    case Value::Kind::Float: return v.AsFloat();
    case Value::Kind::String: return v.AsString();
    case Value::Kind::Duration:
    case Value::Kind::Regexp: return v.Text();
    case Value::Kind::List: {
      auto a = nlohmann::ordered_json::array();
      for (auto& e : v.AsList()) a.push_back(ToJsonValue(e));
      return a;
    }
    case Value::Kind::Map: {
      auto o = nlohmann::ordered_json::object();
      for (auto& [k, e] : v.AsMap()) o[k] = ToJsonValue(e);
      return o;
    }
  }
  return nullptr;
}

Value FromJsonValue(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // The JSON parser reports non-negative integers as unsigned. Those that fit become Int, as
      // ParseInteger does for YAML, so 5 has the same kind from either format; only values above
      // INT64_MAX stay Uint.
      return u <= uint64_t(INT64_MAX) ? Value(int64_t(u)) : Value(u);
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List l;
      for (auto& e : j) l.push_back(FromJsonValue(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (auto& [k, e] : j.items()) m.insert_or_assign(k, FromJsonValue(e));
      return Value(std::move(m));
    }
    default: return Value();
  }
}

util::Result<Value> ParseJson(std::string_view text) {
  try {
    // The parser itself does not recurse; the bound stops it before the tree would.
    auto bounded = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
      // Throwing from the callback aborts the parse. Nodes are not counted here, since JSON has no
      // aliases and the tree can only grow with the text.
      if (depth > kMaxDepth) throw TooLarge("settings nest deeper than " + std::to_string(kMaxDepth) + " levels");
      return true;
    };
    return FromJsonValue(nlohmann::ordered_json::parse(text, bounded));
  } catch (const std::exception& e) {
    return util::Error(e.what());
  }
}

std::string ToJson(const Value& v) {
  // Compact output with non-ASCII characters left as UTF-8. The replace handler puts U+FFFD for
  // invalid bytes, where the default handler would throw.
  return ToJsonValue(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace engine::config
