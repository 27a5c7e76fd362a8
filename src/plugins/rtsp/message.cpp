/*
 * Turns the bytes a peer sends into messages and frames, and turns messages, URLs and Transport
 * headers to and from text. Feed collects bytes in pending_ and calls One at pos_ until an item is
 * incomplete; One finds a head's end, has ParseHead split it, then waits for the body before it
 * hands the message over. The callbacks run inside Feed, so they must not feed the same parser:
 * growing pending_ could move the bytes being read. The other functions keep no state between
 * calls.
 */
#include "plugins/rtsp/message.h"

#include "engine/util/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace plugins::rtsp {

const util::Error ErrHeadTooLarge("rtsp: message head too large");
const util::Error ErrBodyTooLarge("rtsp: message body too large");
const util::Error ErrBadStartLine("rtsp: malformed start line");
const util::Error ErrBadHeader("rtsp: malformed header line");
const util::Error ErrBadContentLength("rtsp: malformed Content-Length");

std::string_view Trim(std::string_view s) { return engine::util::TrimSpace(s); }

// The size test comes first because std::equal reads b for as long as a lasts. The casts matter
// too: tolower is undefined for a negative char, which a peer's byte above 127 can be.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The view points into this message's headers, so it lasts only until they change or the message
// goes. An absent header and one with an empty value both give an empty view; Has tells them
// apart.
std::string_view Message::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

bool Message::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](auto& h) { return IEquals(h.first, name); });
}

namespace {

// The whole trimmed text must be one decimal number that fits an int: "12a", "+5" and an
// overflowing value are refused. After a false return, out may still have been written, as "12a"
// leaves 12 in it.
bool ParseInt(std::string_view s, int& out) {
  s = Trim(s);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Method and header names must be non-empty, printable ASCII without blanks or separators. Bytes
// above 127 fail whether char is signed or not.
bool Token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c > 32 && c < 127 && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' && c != ',' && c != ';' &&
           c != ':' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
           c != '}';
  });
}

// Finds the end of a head: the offset just past its blank line, or npos.
size_t HeadEnd(std::span<const uint8_t> p, size_t& body_from) {
  // Accepts LF LF as well as LF CR LF. The returned offset is that of the head's last LF, so a CR
  // before it stays in the head and ParseHead strips it; body_from is set only when an end is
  // found.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\n') continue;
    if (i + 1 < p.size() && p[i + 1] == '\n') {
      body_from = i + 2;
      return i;
    }
    if (i + 2 < p.size() && p[i + 1] == '\r' && p[i + 2] == '\n') {
      body_from = i + 3;
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

util::Result<Message> ParseHead(std::string_view head, size_t max_headers) {
  Message m;
  size_t pos = 0;
  // Takes the next line without its LF or CR LF. nullopt means the text is used up, while an empty
  // view is a blank line. A last line without a line end still counts.
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (pos >= head.size()) return std::nullopt;
    size_t eol = head.find('\n', pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? head.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  auto first = next_line();
  if (!first) return ErrBadStartLine;
  std::string_view line = *first;
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return ErrBadStartLine;
  // "RTSP/1.0 404 Not Found" gives status 404 and reason "Not Found"; the reason may be missing.
  // The lower bound of 100 also refuses three-character codes such as "099" or "-12".
  if (line.starts_with("RTSP/")) {
    m.response = true;
    std::string_view rest = line.substr(sp1 + 1);
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    if (code.size() != 3 || !ParseInt(code, m.status) || m.status < 100) return ErrBadStartLine;
    if (sp2 != std::string_view::npos) m.reason = std::string(Trim(rest.substr(sp2 + 1)));
  } else {
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return ErrBadStartLine;
    std::string_view method = line.substr(0, sp1);
    std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!Token(method) || uri.empty() || uri.find(' ') != std::string_view::npos || !version.starts_with("RTSP/")) {
      return ErrBadStartLine;
    }
    m.method = std::string(method);
    m.uri = std::string(uri);
  }
  while (auto l = next_line()) {
    if (l->empty()) break;
    // With no header before it, an indented line falls through and fails the Token test below,
    // since a blank cannot be part of a name.
    if ((l->front() == ' ' || l->front() == '\t') && !m.headers.empty()) {
      // RFC 2616 2.2 line folding: the line continues the previous value.
      m.headers.back().second += " " + std::string(Trim(*l));
      continue;
    }
    auto colon = l->find(':');
    if (colon == std::string_view::npos || !Token(l->substr(0, colon))) return ErrBadHeader;
    // Checked before adding, so exactly max_headers headers still pass.
    if (m.headers.size() >= max_headers) return ErrHeadTooLarge;
    m.headers.emplace_back(std::string(l->substr(0, colon)), std::string(Trim(l->substr(colon + 1))));
  }
  return m;
}

// The caller must pass at least one byte. Returning 0 consumes nothing, and the same item is
// parsed again from its start when more bytes arrive, so a callback must run only once the item is
// whole.
util::Result<size_t> Parser::One(std::span<const uint8_t> p, const OnMessage& on_message, const OnFrame& on_frame) {
  if (p[0] == '$') {
    if (p.size() < 4) return size_t(0);
    // The length is big-endian and leaves out the 4-byte prefix: length bytes 0x01 0x02 mean 258
    // bytes of payload and 262 consumed.
    size_t len = size_t(p[2]) << 8 | p[3];
    if (p.size() < 4 + len) return size_t(0);
    on_frame(InterleavedFrame{p[1], util::Buffer::CopyOf(p.subspan(4, len))});
    return 4 + len;
  }
  // Line ends between messages (some clients send CR LF after a body) are skipped.
  if (p[0] == '\r' || p[0] == '\n') return size_t(1);
  size_t body_from = 0;
  // The three extra bytes leave room for a head whose last LF is at offset maxHead, followed by CR
  // LF. The cap also bounds the search when much more data is pending.
  size_t end = HeadEnd(p.first(std::min(p.size(), limits_.maxHead + 3)), body_from);
  if (end == std::string_view::npos) {
    if (p.size() > limits_.maxHead) return ErrHeadTooLarge;
    return size_t(0);
  }
  auto m = ParseHead(std::string_view(reinterpret_cast<const char*>(p.data()), end), limits_.maxHeaders);
  if (!m) return m.error();
  size_t body = 0;
  if (auto cl = m->Header("Content-Length"); !cl.empty()) {
    int n = 0;
    if (!ParseInt(cl, n) || n < 0) return ErrBadContentLength;
    body = size_t(n);
  }
  // Tested before waiting for the body, so an oversized length fails at once instead of making
  // pending_ grow. The subtraction below cannot wrap, because HeadEnd keeps body_from within p.
  if (body > limits_.maxBody) return ErrBodyTooLarge;
  if (p.size() - body_from < body) return size_t(0);
  m->body.assign(reinterpret_cast<const char*>(p.data() + body_from), body);
  on_message(std::move(*m));
  return body_from + body;
}

util::Error Parser::Feed(std::span<const uint8_t> data, const OnMessage& on_message, const OnFrame& on_frame) {
  // A fault is kept and returned by later calls, because after a bad item there is no telling
  // where the next one starts. Items ahead of it in the same data have already been delivered.
  if (fault_) return fault_;
  pending_.insert(pending_.end(), data.begin(), data.end());
  while (pos_ < pending_.size()) {
    auto n = One(std::span<const uint8_t>(pending_).subspan(pos_), on_message, on_frame);
    if (!n) {
      fault_ = n.error();
      pending_.clear();
      pos_ = 0;
      return fault_;
    }
    if (*n == 0) break;
    pos_ += *n;
  }
  // Used bytes are dropped only when they are at least half of the buffer, so a move never copies
  // more than it frees: with 60 of 100 bytes used, 40 move; with 10 used, they wait for a later
  // call.
  if (pos_ == pending_.size()) {
    pending_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && pos_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(pos_));
    pos_ = 0;
  }
  return {};
}

std::string Encode(const Message& m) {
  std::string out;
  if (m.response) {
    out = "RTSP/1.0 " + std::to_string(m.status) + " " + m.reason + "\r\n";
  } else {
    out = m.method + " " + m.uri + " RTSP/1.0\r\n";
  }
  for (auto& [k, v] : m.headers) {
    // Values may echo the peer's bytes: a stray line end must not start a header of its own.
    std::string clean = v;
    // Both characters go, so a value "a\r\nb" is sent as "ab" on one line.
    std::erase_if(clean, [](char c) { return c == '\r' || c == '\n'; });
    out += k + ": " + clean + "\r\n";
  }
  // Taken from the body itself; callers leave Content-Length out of headers, or it would appear
  // twice.
  if (!m.body.empty()) out += "Content-Length: " + std::to_string(m.body.size()) + "\r\n";
  out += "\r\n";
  out += m.body;
  return out;
}

namespace {
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = 0;
    // "p%40ss" becomes "p@ss". A "%zz", or a "%" with fewer than two characters after it, is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out += char(v);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

std::string StripCredentials(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host = scheme + 3;
  size_t end = url.find_first_of("/?", host);
  std::string_view authority = url.substr(host, end == std::string_view::npos ? std::string_view::npos : end - host);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

util::Result<URL> ParseURL(std::string_view url) {
  std::string_view rest;
  if (url.size() >= 7 && IEquals(url.substr(0, 7), "rtsp://")) {
    rest = url.substr(7);
  } else {
    return util::Error("rtsp: not an rtsp:// URL: " + std::string(url));
  }
  URL u;
  auto slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // The last "@" ends the user part, so a password may hold a bare one. The split at the first ":"
  // comes before decoding, which lets a user name carry a colon as %3A.
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = hostport.substr(0, at);
    auto colon = userinfo.find(':');
    u.user = PercentDecoded(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) u.password = PercentDecoded(userinfo.substr(colon + 1));
    hostport = hostport.substr(at + 1);
  }
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8554" gives
  // host "::1" and port "8554". Without a port, the default from URL stays.
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return util::Error("rtsp: bad host in " + std::string(url));
    u.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (after.starts_with(":")) u.port = std::string(after.substr(1));
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(hostport.substr(0, colon));
    u.port = std::string(hostport.substr(colon + 1));
  } else {
    u.host = std::string(hostport);
  }
  int port = 0;
  // The port stays text in URL but must read as 1 to 65535; "host:" fails here because its port is
  // empty.
  if (u.host.empty() || !ParseInt(u.port, port) || port <= 0 || port > 65535) {
    return util::Error("rtsp: URL needs rtsp://host[:port]/path: " + std::string(url));
  }
  // The query is cut off before trailing slashes are trimmed, so "live/cam/?x=1" gives path
  // "live/cam" and query "x=1".
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  return u;
}

namespace {
// Reads "5000-5001", or a lone "5000" as 5000 and the number after it. Both ends must be numbers
// when there is a dash.
std::optional<std::pair<int, int>> Range(std::string_view v) {
  auto dash = v.find('-');
  int a = 0, b = 0;
  if (!ParseInt(v.substr(0, dash), a) || a < 0 || a > 65535) return std::nullopt;
  if (dash == std::string_view::npos) {
    b = a + 1;
  } else if (!ParseInt(v.substr(dash + 1), b) || b < 0 || b > 65535) {
    return std::nullopt;
  }
  return std::make_pair(a, b);
}
}  // namespace

util::Result<Transport> ParseTransport(std::string_view header) {
  // Transport entries are separated by commas; the first RTP one is taken.
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view entry = Trim(header.substr(0, comma));
    // The entry is taken off before it is parsed, so a refused one just leads to the next.
    // "RTP/SAVP;unicast,RTP/AVP;client_port=5000-5001" yields the second.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    Transport t;
    bool rtp = false;
    bool bad = false;
    size_t i = 0;
    while (i <= entry.size()) {
      auto semi = entry.find(';', i);
      std::string_view part = Trim(entry.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i));
      // After the last part, i goes past the entry's size to end the loop; stopping at the size
      // itself would be too early to tell it from a trailing ";".
      i = semi == std::string_view::npos ? entry.size() + 1 : semi + 1;
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (key.starts_with("RTP/AVP")) {
        rtp = true;
        t.tcp = key == "RTP/AVP/TCP";
        if (!t.tcp && key != "RTP/AVP" && key != "RTP/AVP/UDP") bad = true;
      } else if (IEquals(key, "multicast")) {
        t.unicast = false;
      } else if (IEquals(key, "interleaved")) {
        t.interleaved = Range(val);
        // A frame carries its channel in one byte, so numbers above 255 make the entry unusable.
        if (!t.interleaved || t.interleaved->first > 255 || t.interleaved->second > 255) bad = true;
      } else if (IEquals(key, "client_port")) {
        t.client_port = Range(val);
        if (!t.client_port) bad = true;
      } else if (IEquals(key, "server_port")) {
        t.server_port = Range(val);
        if (!t.server_port) bad = true;
      } else if (IEquals(key, "mode")) {
        std::string mode(val);
        // The value may come quoted, as in mode="RECORD", so the quotes go before comparing.
        std::erase(mode, '"');
        t.record = IEquals(mode, "record") || IEquals(mode, "receive");
      } else if (IEquals(key, "ssrc")) {
        t.ssrc = std::string(val);
      }
    }
    if (rtp && !bad) return t;
  }
  return util::Error("rtsp: no usable transport");
}

}  // namespace plugins::rtsp
