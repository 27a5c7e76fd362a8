/*
 * Reads the server's XML commands into a flat ServerCommand and formats the XML bodies the camera
 * sends back. ParseCommand uses pugixml, while the body functions fill fixed templates with fmt
 * and share the declaration and the maker and model names. The functions hold no state: serial
 * numbers, ids and channels all come from the caller.
 */
#include "tools/camera/manscdp_texts.h"

#include <fmt/format.h>
#include <pugixml.hpp>

namespace tools::camera {

namespace {
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
constexpr const char* kManufacturer = "camera-sim";
constexpr const char* kModel = "SIM-1";
}  // namespace

std::optional<ServerCommand> ParseCommand(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  auto root = doc.document_element();
  if (!root) return std::nullopt;
  ServerCommand c;
  c.root = root.name();
  // Only direct children of the root are read. pugixml gives empty text for a missing child, so a
  // Query with just an SN of 17 yields SN "17" and an empty PTZCmd, and absent and empty elements
  // look alike.
  auto text = [&](const char* name) { return std::string(root.child(name).text().as_string()); };
  c.CmdType = text("CmdType");
  c.SN = text("SN");
  c.DeviceID = text("DeviceID");
  c.PTZCmd = text("PTZCmd");
  c.StartTime = text("StartTime");
  c.EndTime = text("EndTime");
  return c;
}

std::string KeepaliveBody(int64_t sn, const std::string& device_id) {
  return fmt::format("{}<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>{}</SN>\r\n<DeviceID>{}</DeviceID>\r\n"
                     "<Status>OK</Status>\r\n</Notify>\r\n",
                     kDecl, sn, device_id);
}

// sn is text, unlike in KeepaliveBody, so the number from a query can be echoed exactly as
// written, leading zeros included.
std::string CatalogBody(const std::string& sn, const std::string& device_id, const std::string& realm,
                        const std::vector<ChannelEntry>& channels) {
  std::string items;
  for (auto& c : channels) {
    // CivilCode is the first six characters of the realm: "3402000000" gives "340200", and a
    // shorter realm is used whole. ParentID is the device's own id, which places each channel
    // directly under the device.
    items += fmt::format(
        "<Item>\r\n<DeviceID>{}</DeviceID>\r\n<Name>{}</Name>\r\n<Manufacturer>{}</Manufacturer>\r\n"
        "<Model>{}</Model>\r\n<Owner>Owner</Owner>\r\n<CivilCode>{}</CivilCode>\r\n<Address>Address</Address>\r\n"
        "<Parental>0</Parental>\r\n<ParentID>{}</ParentID>\r\n<SafetyWay>0</SafetyWay>\r\n"
        "<RegisterWay>1</RegisterWay>\r\n<Secrecy>0</Secrecy>\r\n<Status>ON</Status>\r\n</Item>\r\n",
        c.id, c.name, kManufacturer, kModel, realm.substr(0, 6), device_id);
  }
  // With no channels both counts are 0 and DeviceList is empty.
  return fmt::format(
      "{}<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>{}</SN>\r\n<DeviceID>{}</DeviceID>\r\n<SumNum>{}</SumNum>\r\n"
      "<DeviceList Num=\"{}\">\r\n{}</DeviceList>\r\n</Response>\r\n",
      kDecl, sn, device_id, channels.size(), channels.size(), items);
}

std::string DeviceInfoBody(const std::string& sn, const std::string& device_id, size_t channels) {
  return fmt::format(
      "{}<Response>\r\n<CmdType>DeviceInfo</CmdType>\r\n<SN>{}</SN>\r\n<DeviceID>{}</DeviceID>\r\n"
      "<DeviceName>Simulated camera</DeviceName>\r\n<Result>OK</Result>\r\n<Manufacturer>{}</Manufacturer>\r\n"
      "<Model>{}</Model>\r\n<Firmware>1.0</Firmware>\r\n<Channel>{}</Channel>\r\n</Response>\r\n",
      kDecl, sn, device_id, kManufacturer, kModel, channels);
}

std::string RecordInfoBody(const std::string& sn, const std::string& channel_id) {
  return fmt::format(
      "{}<Response>\r\n<CmdType>RecordInfo</CmdType>\r\n<SN>{}</SN>\r\n<DeviceID>{}</DeviceID>\r\n"
      "<Name>Simulated camera</Name>\r\n<SumNum>0</SumNum>\r\n<RecordList Num=\"0\">\r\n</RecordList>\r\n"
      "</Response>\r\n",
      kDecl, sn, channel_id);
}

}  // namespace tools::camera
