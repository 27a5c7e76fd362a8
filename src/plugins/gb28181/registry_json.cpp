/*
 * Writes devices and their channels as JSON and reads a device list back. Both directions go
 * through small helpers: the object builders fill ordered objects that Dump turns into escaped
 * text, and the readers copy one member at a time and report a wrong type. Writing replaces bad
 * text and goes on, whereas reading is all or nothing.
 */
#include "plugins/gb28181/registry_json.h"

#include "plugins/gb28181/utils/gb_time.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace plugins::gb28181 {

namespace {

using ojson = nlohmann::ordered_json;

// Writes j as text, escaping <, >, & and the line and paragraph separators inside strings so
// the JSON can sit in an HTML page; invalid UTF-8 becomes U+FFFD.
std::string Dump(const ojson& j, int indent) {
  // With ASCII-only output off, U+2028 and U+2029 stay raw UTF-8 bytes for the loop below to find.
  // Without the replace handler, dump would throw on invalid UTF-8.
  std::string raw = j.dump(indent, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // JSON's own syntax uses neither angle brackets nor ampersands, so they can only occur inside
    // strings and no quote tracking is needed.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte picks the escape. The skip of
      // two plus the loop's own step passes all three bytes.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

ojson ChannelObject(const Channel& c) {
  auto info = c.Info();
  auto pos = c.GetPosition();
  // An ordered object writes its members in the order they are first assigned, so moving a line
  // below changes the output.
  ojson j = ojson::object();
  j["Address"] = info.Address;
  j["CivilCode"] = info.CivilCode;
  j["DeviceID"] = info.DeviceID;
  j["GpsTime"] = utils::FormatRFC3339Nano(pos.GpsTime);
  j["Latitude"] = pos.Latitude;
  j["LiveStatus"] = c.State.load();
  j["LiveSubSP"] = c.LiveSubSP();
  j["Longitude"] = pos.Longitude;
  j["Manufacturer"] = info.Manufacturer;
  j["Model"] = info.Model;
  j["Name"] = info.Name;
  j["Owner"] = info.Owner;
  j["ParentID"] = info.ParentID;
  j["Parental"] = info.Parental;
  j["Port"] = info.Port;
  j["RegisterWay"] = info.RegisterWay;
  j["SafetyWay"] = info.SafetyWay;
  j["Secrecy"] = info.Secrecy;
  j["Status"] = info.Status;
  return j;
}

ojson DeviceObject(const Device& d) {
  auto channels = d.GetChannels();
  // Sorts the local vector, comparing IDs as text, so the output does not depend on the order
  // GetChannels gives.
  std::sort(channels.begin(), channels.end(), [](auto& a, auto& b) { return a->ID() < b->ID(); });
  auto f = d.Get();
  ojson j = ojson::object();
  if (channels.empty()) {
    j["Channels"] = nullptr;
  } else {
    ojson list = ojson::array();
    for (auto& c : channels) list.push_back(ChannelObject(*c));
    j["Channels"] = std::move(list);
  }
  // ParseDevicesJSON reads these same keys back, so a renamed key has to change there too or the
  // value is silently left at its default.
  j["ID"] = d.ID;
  j["Name"] = f.Name;
  j["Manufacturer"] = f.Manufacturer;
  j["Model"] = f.Model;
  j["Owner"] = f.Owner;
  j["RegisterTime"] = utils::FormatRFC3339Nano(f.RegisterTime);
  j["UpdateTime"] = utils::FormatRFC3339Nano(f.UpdateTime);
  j["LastKeepaliveAt"] = utils::FormatRFC3339Nano(f.LastKeepaliveAt);
  j["Status"] = f.Status;
  j["SN"] = d.SN();
  j["SipIP"] = f.SipIP;
  j["MediaIP"] = f.MediaIP;
  j["NetAddr"] = f.NetAddr;
  j["GpsTime"] = utils::FormatRFC3339Nano(f.GpsTime);
  j["Longitude"] = f.Longitude;
  j["Latitude"] = f.Latitude;
  j["SipNetwork"] = f.SipNetwork;
  return j;
}

// False means a member of the wrong type. An absent or null member counts as read and leaves out
// as it was.
bool ReadString(const ojson& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadTime(const ojson& o, const char* key, Time& out) {
  std::string s;
  if (!ReadString(o, key, s)) return false;
  // An empty s has two causes: an absent or null member, which is accepted with out unchanged, or
  // a real empty text, which is not a time and fails.
  if (s.empty()) return o.find(key) == o.end() || o.find(key)->is_null();
  auto t = utils::ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

std::string MarshalJSON(const Channel& c) { return Dump(ChannelObject(c), -1); }

std::string MarshalJSON(const Device& d) { return Dump(DeviceObject(d), -1); }

std::string DevicesJSON(const std::vector<std::shared_ptr<Device>>& devices, int indent) {
  ojson list = ojson::array();
  for (auto& d : devices) list.push_back(DeviceObject(*d));
  return Dump(list, indent);
}

engine::util::Result<std::vector<StoredDevice>> ParseDevicesJSON(std::string_view text) {
  // The last argument turns exceptions off, so malformed text gives a discarded value instead of a
  // throw.
  auto j = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return engine::util::Error("invalid device list");
  if (j.is_null()) return std::vector<StoredDevice>{};
  if (!j.is_array()) return engine::util::Error("device list is not an array");
  std::vector<StoredDevice> out;
  for (auto& o : j) {
    if (!o.is_object()) return engine::util::Error("device is not an object");
    StoredDevice s;
    auto& f = s.fields;
    // The chain stops at the first bad member. Members that are missing keep their defaults, so
    // older or shorter entries still load.
    bool ok = ReadString(o, "ID", s.ID) && ReadString(o, "Name", f.Name) &&
              ReadString(o, "Manufacturer", f.Manufacturer) && ReadString(o, "Model", f.Model) &&
              ReadString(o, "Owner", f.Owner) && ReadTime(o, "RegisterTime", f.RegisterTime) &&
              ReadTime(o, "UpdateTime", f.UpdateTime) && ReadTime(o, "LastKeepaliveAt", f.LastKeepaliveAt) &&
              ReadString(o, "Status", f.Status) && ReadString(o, "SipIP", f.SipIP) &&
              ReadString(o, "MediaIP", f.MediaIP) && ReadString(o, "NetAddr", f.NetAddr) &&
              ReadTime(o, "GpsTime", f.GpsTime) && ReadString(o, "Longitude", f.Longitude) &&
              ReadString(o, "Latitude", f.Latitude) && ReadString(o, "SipNetwork", f.SipNetwork);
    if (auto it = o.find("SN"); ok && it != o.end() && !it->is_null()) {
      // A value such as 1.0 is a float to the parser and is refused; an absent or null SN stays 0.
      if (!it->is_number_integer()) {
        ok = false;
      } else {
        s.SN = it->get<int64_t>();
      }
    }
    // One bad device rejects the whole list, including the devices already read.
    if (!ok) return engine::util::Error("invalid device in device list");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace plugins::gb28181
