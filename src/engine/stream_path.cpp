/*
 * Turns a requested stream path into a decoded name plus query arguments, and splits names into
 * their parts. ParseStreamURL cuts off the fragment and query before decoding, so an escaped "%3F"
 * stays part of the name. The path is decoded strictly and must be UTF-8, while ParseQuery skips
 * pairs it does not accept and does not fail.
 */
#include "engine/stream_path.h"

#include "engine/http/handler.h"
#include "engine/stream_errors.h"

namespace engine {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3629 4: every list and log names streams in JSON, which carries only UTF-8.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces; 4 marks a byte that cannot
    // lead a sequence.
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    // A sequence cut short fails here: with size 2, i 0 and n 2, 2 >= 2 holds. The (n == 0) term
    // lets a final ASCII byte pass.
    if (n == 4 || i + n >= s.size() + (n == 0)) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3.
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    // Smallest code point allowed per length, which rejects overlong forms: C0 AF decodes to 0x2F,
    // below 0x80.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

util::Result<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first, so the digits are read only when both exist: "%4" fails, "%41"
    // gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return util::Error("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out.push_back(char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
    i += 2;
  }
  return out;
}

void ParseQuery(std::string_view q, Args& out) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A pair holding ";" is dropped whole. For "a=1&a=2&b" the result is a with 1 and 2, and b
    // with one empty value, so HasArg finds b while ArgValue returns an empty string.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key = http::Unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : http::Unescape(pair.substr(eq + 1), true);
    out[std::move(key)].push_back(std::move(value));
  }
}
}  // namespace

std::string ArgValue(const Args& args, std::string_view name) {
  auto it = args.find(std::string(name));
  if (it == args.end() || it->second.empty()) return {};
  return it->second.front();
}

bool HasArg(const Args& args, std::string_view name) { return args.count(std::string(name)) != 0; }

util::Result<StreamURL> ParseStreamURL(std::string_view streamPath) {
  std::string_view s = streamPath;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  for (char c : s) {
    // Without the cast, bytes of 0x80 and above could be negative chars and be taken for control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return util::Error("parse \"" + std::string(s) + "\": net/url: invalid control character in URL");
    }
  }
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  std::string_view path = s, query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    path = s.substr(0, q);
    query = s.substr(q + 1);
  }
  // Only the text before the first "/" is tested: "a/b:c" passes, "a:b/c" fails.
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) {
    return util::Error("parse \"" + std::string(s) + "\": first path segment in URL cannot contain colon");
  }
  auto decoded = UnescapePath(path);
  if (!decoded) return util::Error("parse \"" + std::string(s) + "\": " + decoded.error().text());
  // Checked after decoding, because an escape such as "%FF" can produce bytes the raw text did not
  // show.
  if (!ValidUtf8(*decoded)) return ErrBadStreamName;
  StreamURL u;
  u.Path = std::move(*decoded);
  ParseQuery(query, u.Query);
  return u;
}

std::optional<PathParts> SplitStreamPath(std::string_view path) {
  auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  auto last = path.rfind('/');
  PathParts p;
  p.StreamName = std::string(path.substr(last + 1));
  // For "live/cam/1" the slashes are at 4 and 8, so AppName is the 3 characters from 5, "cam". For
  // "live/test" both finds give the same slash and AppName stays empty.
  if (last > first) p.AppName = std::string(path.substr(first + 1, last - first - 1));
  return p;
}

// Neither trims nor decodes. The result points into the caller's text and must not outlive it.
std::string_view PathWithoutQuery(std::string_view streamPath) { return streamPath.substr(0, streamPath.find('?')); }

}  // namespace engine
