/*
 * Turns SDP text into media descriptions and media offers back into SDP text, with the base64 and
 * hex conversions that codec parameters need. Parsing goes line by line: each m= line opens a
 * medium, and the attributes after it apply to that medium until the next one. Broken structure is
 * an error, while attributes that are unknown or do not fit are skipped. Static payload types are
 * filled in last, when it is known which media had no rtpmap.
 */
#include "plugins/rtsp/sdp.h"

#include "engine/util/text.h"
#include "plugins/rtsp/message.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace plugins::rtsp {

namespace {


// Succeeds only if the whole trimmed text is a number in range: "96" passes, "96x" and "" fail.
// After a failure out may still have been written (96 for "96x"), so callers must test the result
// before using it.
template <class T>
bool Num(std::string_view s, T& out) {
  s = Trim(s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// "a=rtpmap:96 H264/90000/2"
void ReadRtpmap(std::string_view v, SDPMedia& m) {
  auto sp = v.find(' ');
  int pt = -1;
  // Only the payload type kept from the m= line counts; maps for its other formats are ignored.
  if (sp == std::string_view::npos || !Num(v.substr(0, sp), pt) || pt != m.payloadType) return;
  std::string_view enc = Trim(v.substr(sp + 1));
  // "H264/90000" gives H264 and 90000, and channels stay 0. "MPEG4-GENERIC/48000/2" also gives 2
  // channels. Without a slash the clock rate stays 0.
  auto s1 = enc.find('/');
  m.encoding = engine::util::ToUpper(enc.substr(0, s1));
  if (s1 == std::string_view::npos) return;
  std::string_view rest = enc.substr(s1 + 1);
  auto s2 = rest.find('/');
  uint32_t rate = 0;
  if (Num(rest.substr(0, s2), rate)) m.clockRate = rate;
  int ch = 0;
  // A channel count outside 1 to 8 is treated as not given.
  if (s2 != std::string_view::npos && Num(rest.substr(s2 + 1), ch) && ch > 0 && ch <= 8) m.channels = ch;
}

// "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=..."
void ReadFmtp(std::string_view v, SDPMedia& m) {
  auto sp = v.find(' ');
  int pt = -1;
  if (sp == std::string_view::npos || !Num(v.substr(0, sp), pt) || pt != m.payloadType) return;
  std::string_view params = v.substr(sp + 1);
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view kv = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Split at the first '=' only, so a base64 value such as "Z0IA==" keeps its padding. When a
    // name is repeated, the last value wins.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    m.fmtp[engine::util::ToLower(Trim(kv.substr(0, eq)))] = std::string(Trim(kv.substr(eq + 1)));
  }
}

// Static payload types of RFC 3551 that carry no rtpmap.
void StaticPayload(SDPMedia& m) {
  // An explicit rtpmap takes precedence, even for payload types 0 and 8.
  if (!m.encoding.empty()) return;
  if (m.payloadType == 0) m.encoding = "PCMU", m.clockRate = 8000, m.channels = 1;
  if (m.payloadType == 8) m.encoding = "PCMA", m.clockRate = 8000, m.channels = 1;
}

}  // namespace

util::Result<SDP> ParseSDP(std::string_view text) {
  SDP sdp;
  // The medium that attributes apply to; null until the first m= line.
  SDPMedia* cur = nullptr;
  size_t lines = 0;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Accepts both CRLF and bare LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Blank lines are not counted; the 513th line with content is refused.
    if (++lines > kMaxSDPLines) return util::Error("sdp: too many lines");
    if (line.size() < 2 || line[1] != '=') return util::Error("sdp: malformed line");
    std::string_view v = line.substr(2);
    switch (line[0]) {
      case 'm': {
        if (sdp.media.size() >= kMaxSDPMedia) return util::Error("sdp: too many media");
        SDPMedia m;
        // m=<media> <port> <proto> <fmt> ...
        auto s1 = v.find(' ');
        if (s1 == std::string_view::npos) return util::Error("sdp: malformed m= line");
        m.kind = engine::util::ToLower(v.substr(0, s1));
        auto s2 = v.find(' ', s1 + 1);
        auto s3 = s2 == std::string_view::npos ? s2 : v.find(' ', s2 + 1);
        if (s3 == std::string_view::npos) return util::Error("sdp: malformed m= line");
        auto s4 = v.find(' ', s3 + 1);
        int pt = -1;
        // In "video 0 RTP/AVP 96 97" the spaces are at 5, 7, 15 and 18, so two characters from 16
        // are read: 96. Further formats are ignored. With a single format s4 is npos and the rest
        // of the line is taken.
        if (!Num(v.substr(s3 + 1, s4 == std::string_view::npos ? s4 : s4 - s3 - 1), pt) || pt < 0 || pt > 127) {
          return util::Error("sdp: malformed m= format");
        }
        m.payloadType = pt;
        sdp.media.push_back(std::move(m));
        // Set again after every push_back, because growing the vector moves its elements and
        // leaves the old pointer dangling.
        cur = &sdp.media.back();
        break;
      }
      case 'a': {
        auto colon = v.find(':');
        std::string_view key = v.substr(0, colon);
        std::string_view val = colon == std::string_view::npos ? std::string_view() : Trim(v.substr(colon + 1));
        if (key == "control") {
          (cur ? cur->control : sdp.control) = std::string(val);
        } else if (cur && key == "rtpmap") {
          ReadRtpmap(val, *cur);
        } else if (cur && key == "fmtp") {
          ReadFmtp(val, *cur);
        }
        break;
      }
      default:
        break;
    }
  }
  if (lines == 0) return util::Error("sdp: empty description");
  // Done after the last line, since an rtpmap may stand anywhere below its m= line.
  for (auto& m : sdp.media) StaticPayload(m);
  return sdp;
}

std::string Base64(std::span<const uint8_t> b) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes:
  // 4 bytes need 8 + 1. The returned length leaves the NUL out, and the resize cuts it off.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(size_t(std::max(n, 0)));
  return out;
}

util::Result<std::vector<uint8_t>> FromBase64(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() % 4 != 0 || s.size() > (1 << 16)) return util::Error("sdp: bad base64");
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Checked here because EVP_DecodeBlock itself skips some surrounding white space. '=' may
    // stand only in the last two places.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || (c == '=' && i + 2 >= s.size());
    if (!ok) return util::Error("sdp: bad base64");
  }
  std::vector<uint8_t> out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  if (n < 0) return util::Error("sdp: bad base64");
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  // "AQ==" decodes to 3 bytes, of which 2 are padding, leaving 1.
  out.resize(size_t(n) - pad);
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

util::Result<std::vector<uint8_t>> FromHex(std::string_view s) {
  s = Trim(s);
  // At most 512 digits, which is 256 bytes. Empty text is no error and gives an empty result.
  if (s.size() % 2 != 0 || s.size() > 512) return util::Error("sdp: bad hex");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // The end check catches a pair such as "1g", where from_chars stops after one digit without an
    // error.
    if (ec != std::errc() || end != s.data() + i + 2) return util::Error("sdp: bad hex");
    out.push_back(v);
  }
  return out;
}

std::string BuildSDP(std::string_view session_name, std::string_view origin_addr, const std::vector<MediaOffer>& media) {
  // A colon occurs only in IPv6 addresses.
  std::string ip4 = origin_addr.find(':') == std::string_view::npos ? "IP4" : "IP6";
  std::string out = "v=0\r\n";
  out += "o=- 0 0 IN " + ip4 + " " + std::string(origin_addr) + "\r\n";
  std::string name(session_name.empty() ? "stream" : session_name);
  // A CR or LF in the name would end the s= line early and start a line of its own.
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  out += "s=" + name + "\r\n";
  out += "c=IN " + ip4 + " " + (ip4 == "IP4" ? "0.0.0.0" : "::") + "\r\n";
  out += "t=0 0\r\n";
  out += "a=control:*\r\n";
  for (auto& m : media) {
    // Port 0, because the transport is settled later by SETUP.
    out += "m=" + m.kind + " 0 RTP/AVP " + std::to_string(m.payloadType) + "\r\n";
    out += "a=rtpmap:" + std::to_string(m.payloadType) + " " + m.rtpmap + "\r\n";
    if (!m.fmtp.empty()) out += "a=fmtp:" + std::to_string(m.payloadType) + " " + m.fmtp + "\r\n";
    out += "a=control:" + m.control + "\r\n";
  }
  return out;
}

}  // namespace plugins::rtsp
