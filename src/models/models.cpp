/*
 * Turns the platform's JSON into the driver's records and names the first value of the wrong kind
 * in the error. DecodeModels parses the text and walks down from models to devices, tags, commands
 * and ops; DecodeRunCMD enters the same helpers with a value already parsed. Members matches keys
 * in lower case and List builds arrays, and both pass the first error straight up, so decoding
 * stops there. The public functions return either a complete result or the error, while a record
 * filled by an inner decoder may be half done when it fails.
 */
#include "models/models.h"
#include "engine/util/text.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace models {

namespace {

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return v.is_number() ? "number " + v.dump() : "value";
  }
}

Error TypeError(const Json& v, std::string_view field, std::string_view type) {
  // For 1.5 in sipport this reads: json: cannot unmarshal number 1.5 into field sipport of type
  // int.
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(v), field, type));
}

// Decoding: null leaves the field as it is; a value of another kind is an error.
Error Get(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

// Whole numbers only: a fraction or an exponent does not fit an integer field.
Error Get(const Json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  // 5060.0 is refused too: the parser stores it as floating point although it is whole.
  return TypeError(v, field, "int");
}

Error Get(const Json& v, std::string_view field, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, field, "float64");
  out = v.get<double>();
  return {};
}

Error Get(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

// Visits the members of an object by lower-cased key; later members win, as when decoding twice.
template <class F>
Error Members(const Json& v, std::string_view what, F&& member) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, what, "object");
  // The key reaches member in lower case, so the names it compares with must be lower case too:
  // sipId arrives as sipid. Keys come in document order, as ordered_json keeps it, so with Name
  // followed by name the second one sets the field.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (auto e = member(engine::util::ToLower(it.key()), it.value())) return e;
  }
  return {};
}

template <class T, class F>
Error List(const Json& v, std::string_view what, std::vector<T>& out, F&& item) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, what, "array");
  // Clearing here makes a repeated key replace the earlier list instead of adding to it. An empty
  // array therefore gives an empty list, while null above keeps what out held.
  out.clear();
  for (const auto& e : v) {
    // Each element starts from a fresh T, so no field carries over from the one before; a null
    // element passes Members untouched and is added with its defaults.
    T t;
    if (auto err = item(e, t)) return err;
    out.push_back(std::move(t));
  }
  return {};
}

Error DecodeTag(const Json& v, Tag& t) {
  return Members(v, "tag", [&](const std::string& k, const Json& m) -> Error {
    if (k == "name") return Get(m, "name", t.name);
    if (k == "id") return Get(m, "id", t.id);
    // These five members are copied as raw JSON of whatever kind, so no type error can come from
    // them, and an explicit null overwrites an earlier value, unlike with Get.
    if (k == "tagvalue") t.tagValue = m;
    else if (k == "fixed") t.fixed = m;
    else if (k == "mod") t.mod = m;
    else if (k == "range") t.range = m;
    else if (k == "value") t.Value = m;
    return {};
  });
}

Error DecodeOp(const Json& v, Op& o) {
  return Members(v, "op", [&](const std::string& k, const Json& m) -> Error {
    if (k == "action") return Get(m, "action", o.action);
    if (k == "continue") return Get(m, "continue", o.continue_);
    if (k == "speed") return Get(m, "speed", o.speed);
    if (k == "param") return Get(m, "param", o.param);
    if (k == "value") o.Value = m;
    return {};
  });
}

Error DecodeParams(const Json& v, std::optional<std::map<std::string, Json>>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "params", "map");
  // An empty object leaves a present but empty map, distinct from null or an absent key, which
  // leave the optional as it was. Parameter names keep their case, unlike record keys.
  out.emplace();
  for (auto it = v.begin(); it != v.end(); ++it) (*out)[it.key()] = it.value();
  return {};
}

Error DecodeCommand(const Json& v, Command& c) {
  return Members(v, "command", [&](const std::string& k, const Json& m) -> Error {
    if (k == "id") return Get(m, "id", c.id);
    if (k == "name") return Get(m, "name", c.name);
    if (k == "ops") return List(m, "ops", c.ops, DecodeOp);
    if (k == "params") return DecodeParams(m, c.params);
    return {};
  });
}

Error DecodeModelSettings(const Json& v, ModelSettings& s) {
  return Members(v, "settings", [&](const std::string& k, const Json& m) -> Error {
    if (k == "enableconfig") return Get(m, "enableconfig", s.enableconfig);
    if (k == "serial") return Get(m, "serial", s.serial);
    if (k == "realm") return Get(m, "realm", s.realm);
    if (k == "sipip") return Get(m, "sipip", s.sipip);
    if (k == "sipport") return Get(m, "sipport", s.sipport);
    if (k == "sipnetwork") return Get(m, "sipnetwork", s.sipnetwork);
    if (k == "sippassword") return Get(m, "sippassword", s.sippassword);
    if (k == "mediaport") return Get(m, "mediaport", s.mediaport);
    if (k == "medianetwork") return Get(m, "medianetwork", s.medianetwork);
    if (k == "listenaddr") return Get(m, "listenaddr", s.listenaddr);
    if (k == "interval") return Get(m, "interval", s.interval);
    return {};
  });
}

Error DecodeDevice(const Json& v, Device& d) {
  return Members(v, "device", [&](const std::string& k, const Json& m) -> Error {
    if (k == "id") return Get(m, "id", d.id);
    if (k == "uid") return Get(m, "uid", d.uid);
    if (k == "custom") {
      return Members(m, "custom", [&](const std::string& ck, const Json& cm) -> Error {
        // deviceState is optional: null leaves it unset, while an empty string counts as a value
        // and sets it.
        if (ck != "devicestate" || cm.is_null()) return {};
        std::string s;
        if (auto e = Get(cm, "deviceState", s)) return e;
        d.custom.deviceState = s;
        return {};
      });
    }
    if (k != "device") return {};
    return Members(m, "device", [&](const std::string& dk, const Json& dm) -> Error {
      if (dk == "tags") return List(dm, "tags", d.device.tags, DecodeTag);
      if (dk == "commands") return List(dm, "commands", d.device.commands, DecodeCommand);
      if (dk != "settings") return {};
      return Members(dm, "settings", [&](const std::string& sk, const Json& sm) -> Error {
        if (sk == "sipid") return Get(sm, "sipId", d.device.settings.sipId);
        if (sk == "sipchannel") return Get(sm, "sipChannel", d.device.settings.sipChannel);
        return {};
      });
    });
  });
}

Error DecodeModel(const Json& v, Model& mo) {
  return Members(v, "model", [&](const std::string& k, const Json& m) -> Error {
    if (k == "id") return Get(m, "id", mo.id);
    if (k == "name") return Get(m, "name", mo.name);
    if (k == "project") return Get(m, "project", mo.project);
    if (k == "devices") {
      if (m.is_null()) return {};
      // Decoding goes into a local list so that mo.devices is set only after every element
      // succeeded; [] then gives a present, empty list, while null leaves the optional alone.
      std::vector<Device> list;
      if (auto e = List(m, "devices", list, DecodeDevice)) return e;
      mo.devices = std::move(list);
      return {};
    }
    if (k != "device") return {};
    return Members(m, "device", [&](const std::string& dk, const Json& dm) -> Error {
      if (dk == "tags") return List(dm, "tags", mo.device.tags, DecodeTag);
      if (dk == "commands") return List(dm, "commands", mo.device.commands, DecodeCommand);
      if (dk == "settings") return DecodeModelSettings(dm, mo.device.settings);
      return {};
    });
  });
}

}  // namespace

// Every key is written even when the member is absent, which then shows as null; ordered_json
// keeps this order in the output.
Json Tag::ToJson() const {
  return Json{{"name", name}, {"id", id},       {"tagValue", tagValue}, {"fixed", fixed},
              {"mod", mod},   {"range", range}, {"value", Value}};
}

Result<std::vector<Model>> DecodeModels(std::string_view text) {
  // With exceptions turned off, a syntax error, including empty text, comes back as a discarded
  // value instead of being thrown.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return Error("invalid character in models configuration: not JSON");
  std::vector<Model> out;
  if (v.is_null()) return out;
  if (auto e = List(v, "models", out, DecodeModel)) return e;
  return out;
}

// A null v gives an empty command rather than an error, and unknown keys are ignored.
Result<RunCMD> DecodeRunCMD(const Json& v) {
  RunCMD c;
  auto err = Members(v, "command", [&](const std::string& k, const Json& m) -> Error {
    if (k == "name") return Get(m, "name", c.name);
    if (k == "ops") return List(m, "ops", c.ops, DecodeOp);
    if (k == "params") return DecodeParams(m, c.params);
    return {};
  });
  if (err) return err;
  return c;
}

}  // namespace models
