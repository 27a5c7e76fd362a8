#pragma once
// MANSCDP bodies of MESSAGE and NOTIFY requests (GB/T 28181 annex A), decoded into plain records.
// Element names match exactly; unknown elements are skipped; bodies in other character sets are
// converted to UTF-8 first. Sans-IO: bytes in, records out.
#include "plugins/gb28181/channel.h"

#include "engine/util/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plugins::gb28181 {

using engine::util::Error;

// A recording; the element names of a RecordInfo Item.
struct Record {
  std::string DeviceID = {};
  std::string Name = {};
  std::string FilePath = {};
  std::string Address = {};
  std::string StartTime = {};
  std::string EndTime = {};
  int Secrecy = 0;
  std::string Type = {};

  bool operator==(const Record&) const = default;
};

// A catalog item of a NOTIFY, with what happened to it.
struct notifyMessage : ChannelInfo {
  std::string Event = {};
};

// The body of a MESSAGE; the root element may have any name.
struct MessageRecord {
  std::string CmdType = {};
  int64_t SN = 0;
  std::string DeviceID = {};
  std::string DeviceName = {};
  std::string Manufacturer = {};
  std::string Model = {};
  std::string Channel = {};
  std::vector<ChannelInfo> DeviceList;
  std::vector<Record> RecordList;
  int64_t SumNum = 0;
};

// The body of a NOTIFY.
struct NotifyRecord {
  std::string CmdType = {};
  std::string DeviceID = {};
  std::string Time = {};
  std::string Longitude = {};
  std::string Latitude = {};
  std::vector<notifyMessage> DeviceList;
};

// Decodes body, letting the XML declaration's encoding label choose the character set. An error
// when the body is not well-formed or not in its character set; out keeps what was read.
Error DecodeXML(std::string_view body, MessageRecord& out);
Error DecodeXML(std::string_view body, NotifyRecord& out);

// Converts body from GBK and decodes it, ignoring any encoding label.
Error DecodeGbk(MessageRecord& out, std::string_view body);
Error DecodeGbk(NotifyRecord& out, std::string_view body);

// DecodeXML, then DecodeGbk into a fresh record when that fails; the GBK reading replaces the
// first one only when it succeeds. The error is the last one met, none when either succeeded.
Error DecodeWithFallback(std::string_view body, MessageRecord& out);
Error DecodeWithFallback(std::string_view body, NotifyRecord& out);

}  // namespace plugins::gb28181
