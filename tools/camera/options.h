#pragma once
// The simulated camera's command line.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tools::camera {

struct CameraOptions {
  std::string server_host = "127.0.0.1";
  uint16_t server_port = 5060;
  std::string server_id = "34020000002000000001";
  std::string realm = "3402000000";
  std::string device_id = "34020000001320000001";
  std::vector<std::string> channels = {"34020000001310000001", "34020000001310000002"};
  std::string password;
  std::string local_host = "127.0.0.1";
  uint16_t local_port = 0;  // 0: a free port
  int keepalive = 10;       // seconds
  int expires = 3600;       // seconds
  std::string clip;         // empty: a generated clip
  bool aac = false;         // the generated clip's audio: AAC instead of G.711 A-law
};

struct ShowHelp {};
// The options, a request for help, or the error text for stderr.
using ParsedOptions = std::variant<CameraOptions, ShowHelp, std::string>;

ParsedOptions ParseOptions(const std::vector<std::string>& args);
std::string Usage();

}  // namespace tools::camera
