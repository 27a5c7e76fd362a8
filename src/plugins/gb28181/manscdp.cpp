/*
 * Turns MANSCDP XML into records by table lookup. Each record type has a static table from element
 * name to a setter; Fill walks the children of an element and runs the matching setters, and list
 * elements go through AppendItems, which calls Fill again for each Item. The Decode functions
 * choose the character set, convert the body to UTF-8 and hand it to Parse. One Error is passed by
 * reference through all the setters, so a bad number deep in a list surfaces as the result of the
 * whole decode.
 */
#include "plugins/gb28181/manscdp.h"

#include "plugins/gb28181/utils/charset.h"

#include <pugixml.hpp>

#include <charconv>
#include <functional>
#include <unordered_map>

namespace plugins::gb28181 {

namespace {

// The character data directly inside an element.
std::string Text(const pugi::xml_node& n) {
  // Text split by a CDATA section or a child element arrives as several nodes, so the pieces are
  // joined; text inside child elements is left out.
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Blank text counts as 0 and succeeds. On bad or out-of-range text out keeps its value, and err is
// set only if still empty, so the first failure of a document is the one reported.
template <class Int>
bool ParseInt(std::string s, Int& out, Error& err, const char* name) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) {
    out = 0;
    return true;
  }
  std::string_view v(s.data() + b, e - b + 1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  Int x = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || p != v.data() + v.size()) {
    if (!err) err = Error(std::string("strconv.ParseInt: parsing \"") + std::string(v) + "\": invalid syntax in " + name);
    return false;
  }
  out = x;
  return true;
}

// The string_view keys do not own their text; they stay valid because they point at string
// literals, here those made by #F.
template <class T>
using Setters = std::unordered_map<std::string_view, std::function<void(T&, const pugi::xml_node&, Error&)>>;

#define GB_STR(T, F) \
  { #F, [](T& r, const pugi::xml_node& n, Error&) { r.F = Text(n); } }
// The bool result is dropped since the failure already travels in e, and filling goes on with the
// next element.
#define GB_INT(T, F) \
  { #F, [](T& r, const pugi::xml_node& n, Error& e) { ParseInt(Text(n), r.F, e, #F); } }

// Setters run in document order: a repeated scalar element overwrites the earlier value, while a
// repeated list element appends to the list.
template <class T>
void Fill(T& r, const pugi::xml_node& parent, const Setters<T>& setters, Error& err) {
  for (auto c : parent.children()) {
    if (c.type() != pugi::node_element) continue;
    auto it = setters.find(c.name());
    if (it != setters.end()) it->second(r, c, err);
  }
}

// A template, so that one table definition serves both ChannelInfo and notifyMessage, which
// inherits these fields; a setter is bound to the exact record type it receives.
template <class T>
const Setters<T>& ChannelSetters() {
  static const Setters<T> s = {
      GB_STR(T, DeviceID),   GB_STR(T, ParentID), GB_STR(T, Name),     GB_STR(T, Manufacturer),
      GB_STR(T, Model),      GB_STR(T, Owner),    GB_STR(T, CivilCode), GB_STR(T, Address),
      GB_INT(T, Port),       GB_INT(T, Parental), GB_INT(T, SafetyWay), GB_INT(T, RegisterWay),
      GB_INT(T, Secrecy),    GB_STR(T, Status),
  };
  return s;
}

const Setters<notifyMessage>& NotifyItemSetters() {
  static const Setters<notifyMessage> s = [] {
    // Copies the channel table and then adds Event. The copy leaves the shared static table
    // unchanged.
    auto m = ChannelSetters<notifyMessage>();
    m.insert(GB_STR(notifyMessage, Event));
    return m;
  }();
  return s;
}

const Setters<Record>& RecordSetters() {
  static const Setters<Record> s = {
      GB_STR(Record, DeviceID),  GB_STR(Record, Name),    GB_STR(Record, FilePath), GB_STR(Record, Address),
      GB_STR(Record, StartTime), GB_STR(Record, EndTime), GB_INT(Record, Secrecy),  GB_STR(Record, Type),
  };
  return s;
}

template <class Item>
void AppendItems(std::vector<Item>& list, const pugi::xml_node& n, const Setters<Item>& setters, Error& err) {
  for (auto c : n.children("Item")) {
    Item item;
    Fill(item, c, setters, err);
    // An item with an unreadable number is still appended, with that field at its default.
    list.push_back(std::move(item));
  }
}

const Setters<MessageRecord>& MessageSetters() {
  static const Setters<MessageRecord> s = {
      GB_STR(MessageRecord, CmdType),
      GB_INT(MessageRecord, SN),
      GB_STR(MessageRecord, DeviceID),
      GB_STR(MessageRecord, DeviceName),
      GB_STR(MessageRecord, Manufacturer),
      GB_STR(MessageRecord, Model),
      GB_STR(MessageRecord, Channel),
      GB_INT(MessageRecord, SumNum),
      {"DeviceList",
       [](MessageRecord& r, const pugi::xml_node& n, Error& e) {
         AppendItems(r.DeviceList, n, ChannelSetters<ChannelInfo>(), e);
       }},
      {"RecordList",
       [](MessageRecord& r, const pugi::xml_node& n, Error& e) { AppendItems(r.RecordList, n, RecordSetters(), e); }},
  };
  return s;
}

const Setters<NotifyRecord>& NotifySetters() {
  static const Setters<NotifyRecord> s = {
      GB_STR(NotifyRecord, CmdType), GB_STR(NotifyRecord, DeviceID),  GB_STR(NotifyRecord, Time),
      GB_STR(NotifyRecord, Longitude), GB_STR(NotifyRecord, Latitude),
      {"DeviceList",
       [](NotifyRecord& r, const pugi::xml_node& n, Error& e) { AppendItems(r.DeviceList, n, NotifyItemSetters(), e); }},
  };
  return s;
}

#undef GB_STR
#undef GB_INT

// Parses UTF-8 text and fills out from the first element; what was parsed before a syntax error
// is still read.
template <class T>
Error Parse(std::string_view utf8, T& out, const Setters<T>& setters) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
  Error err;
  pugi::xml_node root = doc.first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  if (root) Fill(out, root, setters, err);
  // A syntax error takes precedence over a missing root, and both over a field error, though out
  // has been filled by now in each case where a root exists.
  if (!res) return Error(std::string("XML syntax error: ") + res.description());
  if (!root) return Error("EOF");
  return err;
}

template <class T>
Error DecodeLabelled(std::string_view body, T& out, const Setters<T>& setters) {
  auto text = utils::ToUtf8(utils::XmlEncodingLabel(body), body);
  if (!text) return text.error();
  return Parse(*text, out, setters);
}

template <class T>
Error DecodeFromGbk(T& out, std::string_view body, const Setters<T>& setters) {
  auto text = utils::GbkToUtf8(body);
  if (!text) return text.error();
  return Parse(*text, out, setters);
}

// Any error starts the second attempt, including a non-numeric Port in otherwise well-formed XML.
// If that fails too, out keeps the partial first reading and second is discarded.
template <class T>
Error Fallback(std::string_view body, T& out, const Setters<T>& setters) {
  Error err = DecodeLabelled(body, out, setters);
  if (!err) return err;
  // A fresh record is needed because list setters append: decoding again into out would add the
  // items a second time.
  T second;
  Error err2 = DecodeFromGbk(second, body, setters);
  if (!err2) out = std::move(second);
  return err2;
}

}  // namespace

Error DecodeXML(std::string_view body, MessageRecord& out) { return DecodeLabelled(body, out, MessageSetters()); }
Error DecodeXML(std::string_view body, NotifyRecord& out) { return DecodeLabelled(body, out, NotifySetters()); }
Error DecodeGbk(MessageRecord& out, std::string_view body) { return DecodeFromGbk(out, body, MessageSetters()); }
Error DecodeGbk(NotifyRecord& out, std::string_view body) { return DecodeFromGbk(out, body, NotifySetters()); }
Error DecodeWithFallback(std::string_view body, MessageRecord& out) { return Fallback(body, out, MessageSetters()); }
Error DecodeWithFallback(std::string_view body, NotifyRecord& out) { return Fallback(body, out, NotifySetters()); }

}  // namespace plugins::gb28181
