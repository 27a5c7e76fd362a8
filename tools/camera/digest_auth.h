#pragma once
// Client side of HTTP digest authentication for REGISTER (RFC 2617, MD5, with or without
// qop=auth). Sans-IO: response text in, header value out.
#include <optional>
#include <string>
#include <string_view>

namespace tools::camera {

struct Challenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;
  bool qop_auth = false;  // the server offered qop "auth"
};

// The value of the first header called name (case ignored) in a SIP message's text; empty
// when there is none.
std::string HeaderValue(std::string_view text, std::string_view name);

// The WWW-Authenticate digest challenge of a 401 answer.
std::optional<Challenge> ParseChallenge(std::string_view response_text);

// The Authorization header value answering c; cnonce is used only under qop=auth (nc 00000001).
std::string DigestAuthorization(const Challenge& c, const std::string& user, const std::string& password,
                                const std::string& method, const std::string& uri, const std::string& cnonce);

}  // namespace tools::camera
