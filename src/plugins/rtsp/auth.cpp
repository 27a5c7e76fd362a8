/*
 * Turns a 401 answer into the Authorization value for the next request. ParseChallenge reads the
 * WWW-Authenticate headers through EachParam and picks one challenge, and Authorization combines
 * it with the credentials, method and URI. Nothing is remembered between calls: the caller keeps
 * the challenge and counts its uses in nc.
 */
#include "plugins/rtsp/auth.h"

#include "plugins/rtsp/sdp.h"

#include <openssl/evp.h>

#include <cstdio>

namespace plugins::rtsp {

std::string MD5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return Hex(std::span<const uint8_t>(md, n));
}

namespace {

// The auth-params after the scheme (RFC 7235 2.1): name=token or name="quoted string", by commas.
void EachParam(std::string_view s, const auto& f) {
  // Calls f once per parameter, with quotes and escapes removed. From realm="a, b", nonce=xyz it
  // gives realm as "a, b" and nonce as xyz, since a comma inside quotes does not split.
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    size_t eq = s.find('=', i);
    // Without a further '=' there is no complete parameter left, so the walk ends.
    if (eq == std::string_view::npos) return;
    std::string_view name = Trim(s.substr(i, eq - i));
    i = eq + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // The backslash is skipped and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      ++i;  // the closing quote (or the end)
    } else {
      size_t end = s.find(',', i);
      value = std::string(Trim(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? s.size() : end;
    }
    f(name, value);
  }
}

// Escapes quotes and backslashes, so a"b becomes "a\"b". CR and LF are dropped, because they would
// end the header line.
std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c != '\r' && c != '\n') out += c;
  }
  return out + "\"";
}

}  // namespace

util::Result<Challenge> ParseChallenge(const Message& answer) {
  std::optional<Challenge> basic;
  bool any = false;
  for (auto& [k, v] : answer.headers) {
    if (!IEquals(k, "WWW-Authenticate")) continue;
    any = true;
    std::string_view h = Trim(v);
    auto sp = h.find(' ');
    // Without a space sp is npos, so the scheme is the whole header and there are no parameters.
    std::string_view scheme = h.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : h.substr(sp + 1);
    Challenge c;
    EachParam(rest, [&](std::string_view name, const std::string& value) {
      if (IEquals(name, "realm")) c.realm = value;
      else if (IEquals(name, "nonce")) c.nonce = value;
      else if (IEquals(name, "opaque")) c.opaque = value;
      else if (IEquals(name, "algorithm")) c.algorithm = value;
      else if (IEquals(name, "qop")) {
        std::string_view q = value;
        // qop may be a list: with "auth-int, auth" the second item sets the flag.
        while (!q.empty()) {
          auto comma = q.find(',');
          if (IEquals(Trim(q.substr(0, comma)), "auth")) c.qopAuth = true;
          q = comma == std::string_view::npos ? std::string_view() : q.substr(comma + 1);
        }
      }
    });
    if (IEquals(scheme, "Digest")) {
      // A Digest without a nonce, or with an algorithm such as SHA-256, is passed over; a later
      // header may still be usable.
      if (c.nonce.empty() || (!c.algorithm.empty() && !IEquals(c.algorithm, "MD5"))) continue;
      c.digest = true;
      // Returning at once lets Digest win over a Basic header seen earlier; Basic has to wait
      // until every header was looked at.
      return c;
    }
    if (IEquals(scheme, "Basic")) basic = c;
  }
  if (basic) return *basic;
  return util::Error(any ? "rtsp: the server asks for an authentication scheme we do not speak"
                         : "rtsp: 401 without WWW-Authenticate");
}

std::string Authorization(const Challenge& c, const Credentials& who, std::string_view method, std::string_view uri,
                          uint32_t nc, std::string_view cnonce) {
  if (!c.digest) {
    std::string up = who.user + ":" + who.password;
    return "Basic " + Base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
  }
  // RFC 2617 3.2.2.1
  std::string ha1 = MD5Hex(who.user + ":" + c.realm + ":" + who.password);
  // uri must be the same text as in the request line, as the server hashes what it received.
  std::string ha2 = MD5Hex(std::string(method) + ":" + std::string(uri));
  // Eight hex digits and the terminating zero: 1 becomes "00000001". The same text is hashed and
  // sent, so both sides compute from equal input.
  char ncs[9];
  std::snprintf(ncs, sizeof ncs, "%08x", nc);
  std::string response = c.qopAuth ? MD5Hex(ha1 + ":" + c.nonce + ":" + ncs + ":" + std::string(cnonce) + ":auth:" + ha2)
                                   : MD5Hex(ha1 + ":" + c.nonce + ":" + ha2);
  std::string out = "Digest username=" + Quote(who.user) + ", realm=" + Quote(c.realm) + ", nonce=" + Quote(c.nonce) +
                    ", uri=" + Quote(uri) + ", response=" + Quote(response);
  // algorithm and opaque are returned only if the server sent them.
  if (!c.algorithm.empty()) out += ", algorithm=" + c.algorithm;
  if (!c.opaque.empty()) out += ", opaque=" + Quote(c.opaque);
  if (c.qopAuth) out += std::string(", qop=auth, nc=") + ncs + ", cnonce=" + Quote(cnonce);
  return out;
}

}  // namespace plugins::rtsp
