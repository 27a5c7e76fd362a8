/*
 * Holds the parsing behind a request and the plain-text error reply. SetTarget splits the raw
 * target into a decoded path and an undecoded query, and the query is decoded pair by pair each
 * time a key is looked up. Splitting comes before decoding throughout, so an escaped separator
 * stays part of its value.
 */
#include "engine/http/handler.h"

#include <openssl/evp.h>

#include <strings.h>

namespace engine::http {

namespace {
bool IEq(std::string_view a, std::string_view b) {
  // The sizes are compared first, since the views need not end in a zero byte and strncasecmp must
  // not read past them.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(key, value) for each decoded pair of a query string.
template <class F>
void ForEachQuery(std::string_view q, F&& fn) {
  // Stops once fn returns true. For "a=1&&b=c=d" the empty pair is skipped and b gets "c=d", as
  // only the first "=" separates; a key without "=" gets an empty value.
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    if (fn(key, value)) return;
  }
}
}  // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A malformed or cut-off escape
// such as "%zz" or "%4" is kept as it stands.
std::string Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : fields_) {
    if (IEq(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (auto& [k, v] : fields_) {
    if (IEq(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removes every field of that name and appends the new one last. The arguments must not be views
  // into this object's own fields, which are erased first.
  Del(name);
  fields_.emplace_back(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return IEq(f.first, name); });
}

std::string Request::Query(std::string_view key) const {
  std::string out;
  ForEachQuery(RawQuery, [&](const std::string& k, const std::string& v) {
    if (k != key) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  // The assignment is also the result, so the walk ends at the first match. A bare "?flag" counts
  // as present, though Query returns an empty string for it.
  ForEachQuery(RawQuery, [&](const std::string& k, const std::string&) { return found = (k == key); });
  return found;
}

// The output arguments are set only on success.
bool Request::BasicAuth(std::string& user, std::string& password) const {
  std::string h = Header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (h.size() < kPrefix.size() || !IEq(std::string_view(h).substr(0, kPrefix.size()), kPrefix)) return false;
  std::string enc = h.substr(kPrefix.size());
  if (enc.empty() || enc.size() % 4 != 0) return false;
  std::string dec(enc.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(dec.data()),
                          reinterpret_cast<const unsigned char*>(enc.data()), int(enc.size()));
  if (n < 0) return false;
  std::size_t len = std::size_t(n);
  // EVP_DecodeBlock counts padding as decoded bytes. "YTo=" yields 3, less one for the "=",
  // leaving "a:", which is user a with an empty password.
  if (enc.size() >= 1 && enc[enc.size() - 1] == '=') --len;
  if (enc.size() >= 2 && enc[enc.size() - 2] == '=') --len;
  dec.resize(len);
  // The first colon separates, so a password may contain colons.
  auto colon = dec.find(':');
  if (colon == std::string::npos) return false;
  user = dec.substr(0, colon);
  password = dec.substr(colon + 1);
  return true;
}

void Request::SetTarget(std::string target) {
  Target = std::move(target);
  auto q = Target.find('?');
  Path = Unescape(std::string_view(Target).substr(0, q), false);
  RawQuery = q == std::string::npos ? std::string() : Target.substr(q + 1);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Has no effect on the status if the handler has already set one or written; the message is then
  // appended to that reply.
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace engine::http
