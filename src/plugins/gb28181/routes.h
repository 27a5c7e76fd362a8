#pragma once
// The pieces of the address routes: local interfaces, the public-address echo service and the
// route table built from what it answered.
#include "engine/util/error.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plugins::gb28181 {

struct EchoURL {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};
// "http://host[:port][/path]".
engine::util::Result<EchoURL> ParseEchoURL(std::string_view url);

// IPv4 addresses of the local interfaces, without loopback and link-local ones.
std::vector<std::string> LocalIPv4s();

// Asks the echo service, from the local address, which address it sees: an IPv4 text.
boost::asio::awaitable<engine::util::Result<std::string>> AskPublicIP(EchoURL url, std::string local);

// local → public and public → public, then every address's net prefix (up to its last ".") →
// that address.
std::map<std::string, std::string> BuildRoutes(const std::map<std::string, std::string>& local_to_public);

}  // namespace plugins::gb28181
