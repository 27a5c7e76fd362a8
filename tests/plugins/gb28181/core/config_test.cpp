/*
 * Checks the GB28181 settings at three levels: the declared field list, the parsing of port texts,
 * and their effect on a configuration. DefaultsText is handed to the configuration's visit, is
 * called back for the fields and gathers rows, which the first test compares with the declared
 * defaults and a fixed key list. The port tests first parse single texts, then apply whole
 * settings to a fresh configuration, so that values left alone show up as defaults.
 */
#include "engine/util/text.h"
#include "plugins/gb28181/gb28181_config.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace plugins::gb28181;

namespace {
// Writes each field's current value in the text form of its default, keyed by path.
struct DefaultsText {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;  // key, value, def
  std::string prefix;

  // A field that itself accepts this visitor is a group: a sub-visitor walks it with the longer
  // prefix, and its rows are appended in place. A group named Port with a field Sip thus yields
  // the key "port.sip" and no row of its own.
  template <class T>
  void operator()(std::string_view name, T& value, engine::config::Meta meta = {}) {
    std::string key = prefix + engine::util::ToLower(name);
    if constexpr (requires { value.visit(*this); }) {
      DefaultsText sub{{}, key + "."};
      value.visit(sub);
      rows.insert(rows.end(), sub.rows.begin(), sub.rows.end());
    } else {
      rows.emplace_back(key, Text(value), std::string(meta.def));
    }
  }
  static std::string Text(const std::string& v) { return v; }
  static std::string Text(bool v) { return v ? "true" : "false"; }
  static std::string Text(int v) { return std::to_string(v); }
  static std::string Text(uint16_t v) { return std::to_string(v); }
  // Cuts to whole seconds, so a default must be spelled like "60s" to match; "1m" would fail for
  // the same duration.
  static std::string Text(Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s"; }
  static std::string Text(const std::vector<std::string>& v) {
    std::string out;
    for (auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }
};
}  // namespace

TEST(ConfigTest, FieldListCoversEveryKeyWithItsDefault) {
  GB28181Config c;
  DefaultsText t;
  c.visit(t);
  std::vector<std::string> keys;
  for (auto& [key, value, def] : t.rows) {
    SCOPED_TRACE(key);
    keys.push_back(key);
    EXPECT_EQ(value, def);
  }
  // The comparison includes order, so adding, renaming or moving a field means changing this list
  // as well.
  std::vector<std::string> want = {"invitemode",   "inviteids",         "listenaddr",        "sipip",
                                   "sipport",      "serial",            "realm",             "username",
                                   "password",     "port.sip",          "port.media",        "registervalidity",
                                   "heartbeatinterval", "mediaip",      "mediaport",         "medianetwork",
                                   "mediaportmin", "mediaportmax",      "removebaninterval", "invitetimeout", "dumppath",
                                   "ignores",      "position.autosubposition", "position.expires", "position.interval",
                                   "publicipservice"};
  EXPECT_EQ(keys, want);
}

// The protocol is whatever stands before the colon and is reported even when the ports are
// rejected. Without a colon the whole text becomes the protocol, as "5060" shows. 70000 fails
// because it exceeds the 16-bit port range.
TEST(ConfigTest, PortSettings) {
  struct Case {
    const char* text;
    std::vector<uint16_t> want;
    const char* proto;
  } cases[] = {
      {"udp:5060", {5060}, "udp"},
      {"tcp:40000-41000", {40000, 41000}, "tcp"},
      {"tcp:41000-40000", {}, "tcp"},  // range must rise
      {"tcp:5000-5000", {}, "tcp"},
      {"udp:", {}, "udp"},
      {"udp:abc", {}, "udp"},
      {"udp:70000", {}, "udp"},
      {"udp:1-2-3", {}, "udp"},
      {"5060", {}, "5060"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string proto;
    EXPECT_EQ(ParsePortSetting(c.text, &proto), c.want);
    EXPECT_EQ(proto, c.proto);
  }
}

// A tcp range fills min and max but leaves the single port at 58200, while one udp port sets that
// port and ends with a range of 0 to 0. Unusable texts change none of the checked values.
TEST(ConfigTest, FirstConfigurationAppliesPortSettings) {
  struct Case {
    const char* name;
    std::string sip, media;
    uint16_t sip_port;
    std::string network;
    uint16_t media_port, min, max;
  } cases[] = {
      {"defaults", "udp:5060", "tcp:58200", 5060, "tcp", 58200, 58200, 59200},
      {"udp media one port", "udp:5060", "udp:30000", 5060, "udp", 30000, 0, 0},
      {"tcp media range", "udp:5060", "tcp:40000-41000", 5060, "tcp", 58200, 40000, 41000},
      {"sip on tcp 5070", "tcp:5070", "tcp:58200", 5070, "tcp", 58200, 58200, 59200},
      {"no valid port leaves keys", "udp:x", "tcp:y", 5060, "tcp", 58200, 58200, 59200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GB28181Config conf;
    conf.Port.Sip = c.sip;
    conf.Port.Media = c.media;
    conf.ApplyPortSettings();
    EXPECT_EQ(conf.SipPort, c.sip_port);
    EXPECT_EQ(conf.MediaNetwork, c.network);
    EXPECT_EQ(conf.MediaPort, c.media_port);
    EXPECT_EQ(conf.MediaPortMin, c.min);
    EXPECT_EQ(conf.MediaPortMax, c.max);
  }
  // The protocol check ignores case, so "TCP" typed in capitals still counts.
  GB28181Config upper;
  upper.MediaNetwork = "TCP";
  EXPECT_TRUE(upper.IsMediaNetworkTCP());
  upper.MediaNetwork = "udp";
  EXPECT_FALSE(upper.IsMediaNetworkTCP());
}
