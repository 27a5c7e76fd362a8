/*
 * Builds the texts of an invite and reads the answer back. Validate sets Start and End, which
 * decide IsLive, and CreateSSRC, InviteStreamPath and BuildInviteSDP follow that choice, so the
 * times must be settled first. CreateSSRC also has to run before BuildInviteSDP, whose y= line
 * copies ssrc. ParseInviteAnswer returns its findings in a struct of its own and leaves the
 * options alone.
 */
#include "plugins/gb28181/invite_options.h"

#include "plugins/gb28181/utils/rand_string.h"
#include "engine/util/text.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace plugins::gb28181 {

std::string InviteOptions::String() const { return fmt::format("t={} {}", Start, End); }

namespace {
// The whole text must be consumed, so "12a" fails as well as a value beyond int64_t. from_chars
// takes no leading plus, hence its removal first.
Error ParseDecimal(std::string_view s, int64_t& out) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    return Error("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return {};
}
}  // namespace

// An empty text leaves its field as it was, but the order check runs regardless: with both texts
// empty and both fields 0 it fails, because 0 < 0 is false.
Error InviteOptions::Validate(std::string_view start, std::string_view end) {
  if (!start.empty()) {
    if (auto err = ParseDecimal(start, Start)) return err;
  }
  if (!end.empty()) {
    if (auto err = ParseDecimal(end, End)) return err;
  }
  if (!(Start < End)) return Error("start < end");
  return {};
}

Error InviteOptions::CreateSSRC(const std::string& serial) {
  if (serial.size() < 8) return Error("serial too short for an SSRC");
  // For serial 34020000002000000001, substr(3, 5) is "20000"; live with a random 1234 gives
  // "0200001234". The first digit is at most 1, so ten digits fit uint32_t.
  ssrc = std::string(IsLive() ? "0" : "1") + serial.substr(3, 5) + std::to_string(utils::RandomBetween(1000, 9998));
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(ssrc.data(), ssrc.data() + ssrc.size(), v);
  if (ec != std::errc() || p != ssrc.data() + ssrc.size()) return Error("serial does not make a decimal SSRC");
  // The number loses the leading zero that the text keeps: "0200001234" becomes 200001234. When
  // the parse fails, ssrc has already changed but SSRC has not.
  SSRC = v;
  return {};
}

std::string InviteStreamPath(const std::string& device_id, const std::string& channel_id, const InviteOptions& opt) {
  if (!opt.StreamPath.empty()) return opt.StreamPath;
  if (channel_id.empty()) return "gb28181/" + device_id;
  std::string path = device_id + "/" + channel_id;
  // A playback from 100 to 200 ends in "/100-200", which keeps two ranges of one channel on
  // different paths.
  if (!opt.IsLive()) path += fmt::format("/{}-{}", opt.Start, opt.End);
  return path;
}

std::string BuildInviteSDP(const std::string& channel_id, const std::string& media_ip, const InviteOptions& opt,
                           bool tcp) {
  std::string out;
  auto line = [&](std::string l) {
    out += l;
    out += "\r\n";
  };
  line("v=0");
  line(fmt::format("o={} 0 0 IN IP4 {}", channel_id, media_ip));
  line(std::string("s=") + (opt.IsLive() ? "Play" : "Playback"));
  line("u=" + channel_id + ":0");
  line("c=IN IP4 " + media_ip);
  line(opt.String());
  line(fmt::format("m=video {} {}RTP/AVP 96 97 98 99", opt.MediaPort, tcp ? "TCP/" : ""));
  line("a=recvonly");
  line("a=rtpmap:96 PS/90000");
  line("a=rtpmap:97 MPEG4/90000");
  line("a=rtpmap:98 H264/90000");
  line("a=rtpmap:99 H265/90000");
  line("y=" + opt.ssrc);
  if (tcp) {
    line("a=setup:passive");
    line("a=connection:new");
  }
  return out;
}

InviteAnswer ParseInviteAnswer(std::string_view sdp) {
  InviteAnswer out;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    // The line is cut off before it is examined, so the continue below still makes progress. A
    // last line without a newline empties sdp.
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "y" && !value.empty()) {
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || p != value.data() + value.size()) {
        out.ssrc_error = Error("strconv.ParseUint: parsing \"" + std::string(value) + "\": invalid syntax");
      } else {
        out.ssrc = v;
      }
    } else if (key == "m") {
      // "video 15060 TCP/RTP/AVP 96": the third field names the transport.
      std::string_view rest = value;
      std::string_view field;
      for (int i = 0; i < 3; ++i) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto sp = rest.find(' ');
        field = rest.substr(0, sp);
        // rest keeps its leading space for the next round to strip. With fewer than three fields,
        // field ends up empty and tcp becomes false.
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
      }
      out.tcp = engine::util::ToUpper(field) == "TCP/RTP/AVP";
    }
  }
  return out;
}

std::string PauseBody(int64_t cseq) { return fmt::format("PAUSE RTSP/1.0\nCSeq: {}\nPauseTime: now\n", cseq); }
std::string ResumeBody(int64_t cseq) { return fmt::format("PLAY RTSP/1.0\nCSeq: {}\nRange: npt=now-\n", cseq); }
std::string PlayAtBody(int64_t cseq, uint32_t second) {
  return fmt::format("PLAY RTSP/1.0\nCSeq: {}\nRange: npt={}-\n", cseq, second);
}
std::string PlayForwardBody(int64_t cseq, float speed) {
  return fmt::format("PLAY RTSP/1.0\nCSeq: {}\nScale: {:.6f}\n", cseq, speed);
}

}  // namespace plugins::gb28181
