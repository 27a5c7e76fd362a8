/*
 * Walks the argument list as name and value pairs and fills a CameraOptions that starts from its
 * defaults. Each value goes through a small helper that checks its form, and the first bad one
 * ends parsing with an error string in place of the options. The helpers report failure through a
 * bool and leave the wording to ParseOptions.
 */
#include "tools/camera/options.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace tools::camera {

namespace {

// Succeeds only when the entire string is one number of at least min: "10s", " 10" and "" fail,
// and so does "70000" for a uint16_t, because it overflows. On failure out keeps its old value.
template <class T>
bool ParseNumber(const std::string& s, T& out, T min) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < min) return false;
  out = v;
  return true;
}

// Splits at the last colon, so "::1:5060" gives host "::1" and port 5060. An empty host or an
// empty port is refused, while port 0 passes and is left to the caller to judge.
bool ParseHostPort(const std::string& s, std::string& host, uint16_t& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!ParseNumber<uint16_t>(s.substr(colon + 1), port, 0)) return false;
  host = s.substr(0, colon);
  return true;
}

// Empty items are dropped: "a,,b," gives "a" and "b", and "" gives an empty list, which the caller
// treats as an error.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    auto comma = s.find(',', start);
    auto item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool IsGbId(const std::string& s) {
  if (s.size() != 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The defaults in this text are typed by hand and have to be kept in step with the initializers of
// CameraOptions.
std::string Usage() {
  return R"(usage: camera-sim [options]

Plays a GB/T 28181 camera: registers with a SIP server over UDP, keeps alive, answers
catalog, device information, record and PTZ queries, and streams a looped clip as MPEG-PS
over RTP (TCP or UDP, as the server's INVITE asks) until BYE.

options:
  --server HOST:PORT   SIP server (default 127.0.0.1:5060)
  --server-id ID       SIP server ID (default 34020000002000000001)
  --realm R            SIP domain (default 3402000000)
  --device-id ID       this device's ID (default 34020000001320000001)
  --channels ID,ID     channel IDs (default 34020000001310000001,34020000001310000002)
  --password P         registration password (default empty)
  --local HOST:PORT    SIP address to bind (default 127.0.0.1:0, a free port)
  --keepalive SECONDS  keepalive interval (default 10)
  --expires SECONDS    registration lifetime asked for (default 3600)
  --clip PATH          file to loop (anything ffmpeg reads; video re-encoded to H.264);
                       default: a generated 5 s 640x360 test pattern with a tone (G.711 A-law)
  --audio g711a|aac    the generated clip's audio (default g711a; browsers play only aac)
  --help               this text

stdout, one line per event:
  registered
  invite <channelId> <TCP/passive|TCP/active|UDP> <ip>:<port> ssrc=<n>
  streaming <channelId>
  bye <channelId>
  PTZ <channelId> <PTZCmd>
  unregistered
SIGINT or SIGTERM unregisters (Expires: 0) and exits 0. Errors go to stderr.
)";
}

// Expects args without the program name. A repeated option overwrites the earlier value, and
// --help wins over whatever follows it but not over an error before it.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  CameraOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") return ShowHelp{};
    static const char* const kNames[] = {"--server", "--server-id", "--realm",     "--device-id", "--channels", "--password",
                                         "--local",  "--keepalive", "--expires", "--clip",     "--audio"};
    // Checked before the value is looked for, so that a misspelt option at the end is reported as
    // unknown and not as lacking a value.
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      return "unknown option " + name + " (see --help)";
    }
    if (i + 1 >= args.size()) return "missing value for " + name;
    // The next argument is taken as the value even if it starts with dashes: "--password --help"
    // sets the password to "--help".
    const std::string& v = args[++i];
    bool ok = true;
    if (name == "--server") {
      // A server needs a real port, so 0 is refused here; --local accepts it as a request for a
      // free one.
      ok = ParseHostPort(v, o.server_host, o.server_port) && o.server_port != 0;
    } else if (name == "--server-id") {
      o.server_id = v;
      ok = IsGbId(v);
    } else if (name == "--realm") {
      o.realm = v;
      ok = !v.empty();
    } else if (name == "--device-id") {
      o.device_id = v;
      ok = IsGbId(v);
    } else if (name == "--channels") {
      o.channels = SplitList(v);
      ok = !o.channels.empty();
      // One malformed ID fails the whole list.
      for (auto& c : o.channels) ok = ok && IsGbId(c);
    } else if (name == "--password") {
      o.password = v;
    } else if (name == "--local") {
      ok = ParseHostPort(v, o.local_host, o.local_port);
    } else if (name == "--keepalive") {
      ok = ParseNumber(v, o.keepalive, 1);
    } else if (name == "--expires") {
      ok = ParseNumber(v, o.expires, 10);
    } else if (name == "--clip") {
      o.clip = v;
      ok = !v.empty();
    } else if (name == "--audio") {
      o.aac = v == "aac";
      ok = v == "aac" || v == "g711a";
    }
    if (!ok) return "bad value for " + name + ": " + v;
  }
  return o;
}

}  // namespace tools::camera
