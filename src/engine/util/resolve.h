#pragma once
// Name look-ups with a deadline. The resolver asks the system on a thread of its own and cannot
// be interrupted (a dead name server holds it for the resolver's own timeouts, tens of seconds):
// the wait ends at the deadline and the look-up finishes unobserved.
#include "engine/util/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <utility>

namespace engine::util {

using boost::system::error_code;
using Resolved = std::pair<error_code, boost::asio::ip::tcp::resolver::results_type>;

// timed_out when the deadline passes first.
boost::asio::awaitable<Resolved> ResolveWithin(std::string host, std::string port, std::chrono::steady_clock::duration timeout);

// Resolves host and connects sock to it (without Nagle's delay), each within timeout. Errors
// read "<proto>: resolve <host>: ...", "<proto>: connect <host>:<port> timed out" or
// "<proto>: connect <host>:<port>: ...".
boost::asio::awaitable<Error> DialWithin(boost::asio::ip::tcp::socket& sock, std::string proto, std::string host,
                                         std::string port, std::chrono::steady_clock::duration timeout);

}  // namespace engine::util
