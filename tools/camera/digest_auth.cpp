/*
 * Turns the text of a 401 answer into a digest Authorization value. ParseChallenge pulls the
 * header out with HeaderValue, walks its parameters with ForEachParam and fills a Challenge, which
 * the caller then hands to DigestAuthorization with the credentials. No state is kept between
 * calls. Parsing works on views that shrink from the front as text is consumed, while the results
 * are owned strings that outlive the input.
 */
#include "tools/camera/digest_auth.h"

#include "plugins/gb28181/utils/digest.h"

#include <strings.h>

namespace tools::camera {

using plugins::gb28181::utils::getDigest;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The size check comes first because views are not null-terminated; strncasecmp then stays inside
// both.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Calls fn(name, value) for each "name=value" or "name=\"value\"" of a comma-separated list.
template <class Fn>
void ForEachParam(std::string_view s, Fn fn) {
  while (!s.empty()) {
    s = Trim(s);
    while (!s.empty() && s.front() == ',') s = Trim(s.substr(1));
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = Trim(s.substr(0, eq));
    s = Trim(s.substr(eq + 1));
    std::string value;
    // A quoted value may hold commas, and a backslash makes the next character literal: "a,\"b"
    // yields a,"b as one value.
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
      // An unterminated quote takes the rest of the text as the value and ends the walk.
      s = i < s.size() ? s.substr(i + 1) : std::string_view();
    } else {
      auto comma = s.find(',');
      value = std::string(Trim(s.substr(0, comma)));
      // The comma stays in s; the next pass skips it before looking for a name.
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma);
    }
    fn(name, value);
  }
}

}  // namespace

std::string HeaderValue(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Stopping here keeps a body line that contains a colon from being taken for a header.
    if (Trim(line).empty()) break;  // end of the headers
    auto colon = line.find(':');
    if (colon != std::string_view::npos && SameName(Trim(line.substr(0, colon)), name)) {
      return std::string(Trim(line.substr(colon + 1)));
    }
  }
  return {};
}

std::optional<Challenge> ParseChallenge(std::string_view response_text) {
  std::string value = HeaderValue(response_text, "WWW-Authenticate");
  std::string_view v = Trim(value);
  // The size test guards v[6]. The blank after the scheme is required, so "DigestX ..." is
  // refused.
  if (v.size() < 7 || !SameName(v.substr(0, 6), "Digest") || (v[6] != ' ' && v[6] != '\t')) return std::nullopt;
  Challenge c;
  ForEachParam(v.substr(7), [&](std::string_view name, const std::string& val) {
    if (SameName(name, "realm")) {
      c.realm = val;
    } else if (SameName(name, "nonce")) {
      c.nonce = val;
    } else if (SameName(name, "opaque")) {
      c.opaque = val;
    } else if (SameName(name, "algorithm")) {
      c.algorithm = val;
    } else if (SameName(name, "qop")) {
      std::string_view list = val;
      // The list is compared item by item: "auth,auth-int" sets qop_auth, "auth-int" alone does
      // not.
      while (!list.empty()) {
        auto comma = list.find(',');
        if (SameName(Trim(list.substr(0, comma)), "auth")) c.qop_auth = true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
  });
  // A nonce is the one required parameter; a missing realm just stays empty.
  if (c.nonce.empty()) return std::nullopt;
  return c;
}

std::string DigestAuthorization(const Challenge& c, const std::string& user, const std::string& password,
                                const std::string& method, const std::string& uri, const std::string& cnonce) {
  // RFC 2617 3.2.2.1
  const std::string ha1 = getDigest(user + ":" + c.realm + ":" + password);
  const std::string ha2 = getDigest(method + ":" + uri);
  // The same nc and cnonce must go into the hash and the header, or the server computes a
  // different response.
  const std::string nc = "00000001";
  const std::string response = c.qop_auth ? getDigest(ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                          : getDigest(ha1 + ":" + c.nonce + ":" + ha2);
  std::string out = "Digest username=\"" + user + "\", realm=\"" + c.realm + "\", nonce=\"" + c.nonce + "\", uri=\"" +
                    uri + "\", response=\"" + response + "\", algorithm=MD5";
  if (c.qop_auth) out += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
  if (!c.opaque.empty()) out += ", opaque=\"" + c.opaque + "\"";
  return out;
}

}  // namespace tools::camera
