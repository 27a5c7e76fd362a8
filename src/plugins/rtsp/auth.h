#pragma once
// Client authentication against an RTSP server's 401 (RFC 2326 uses HTTP's: Basic, RFC 7617, and
// Digest, RFC 2617): the server's challenge read from WWW-Authenticate, and the Authorization
// value that answers it for one request. Sans-IO; the password never leaves this code but as
// the answer's hash (Digest) or its base64 form (Basic, which the server asked for).
#include "engine/util/error.h"
#include "plugins/rtsp/message.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace plugins::rtsp {

struct Challenge {
  bool digest = false;  // otherwise Basic
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;  // "MD5" (or empty) is the one we answer
  bool qopAuth = false;   // the server offers qop=auth
};

// The strongest challenge of an answer we can meet (Digest before Basic); an error when the
// answer has none, or only schemes or algorithms we do not speak.
util::Result<Challenge> ParseChallenge(const Message& answer);

struct Credentials {
  std::string user;
  std::string password;
  bool empty() const { return user.empty() && password.empty(); }
};

// The Authorization value for method on uri; nc counts the requests answered with this nonce
// (qop=auth), cnonce is the client's nonce for it.
std::string Authorization(const Challenge& c, const Credentials& who, std::string_view method, std::string_view uri,
                          uint32_t nc = 1, std::string_view cnonce = "0a4f113b");

// MD5 of s as 32 lower-case hex digits.
std::string MD5Hex(std::string_view s);

}  // namespace plugins::rtsp
