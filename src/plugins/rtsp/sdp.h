#pragma once
// Session descriptions (RFC 4566) as RTSP uses them: the reader of a publisher's ANNOUNCE body
// and the writer of our DESCRIBE answer, with the codec parameters of RFC 6184 (H.264), RFC 7798
// (H.265), RFC 3640 (AAC) and RFC 3551 (G.711). No sockets, no tracks.
#include "engine/util/error.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plugins::rtsp {

namespace util = engine::util;

struct SDPMedia {
  std::string kind;  // "video", "audio", ...
  int payloadType = -1;
  std::string encoding;  // upper-cased: "H264", "H265", "MPEG4-GENERIC", "PCMA", ...
  uint32_t clockRate = 0;
  int channels = 0;
  std::map<std::string, std::string> fmtp;  // keys lower-cased
  std::string control;
};

struct SDP {
  std::string control;
  std::vector<SDPMedia> media;
};

// Limits against descriptions no encoder writes.
inline constexpr size_t kMaxSDPMedia = 16;
inline constexpr size_t kMaxSDPLines = 512;

util::Result<SDP> ParseSDP(std::string_view text);

// Base64 (RFC 4648) of sprop parameters; decoding fails on anything that is not base64.
std::string Base64(std::span<const uint8_t> b);
util::Result<std::vector<uint8_t>> FromBase64(std::string_view s);
// Hex of AAC "config" and back.
std::string Hex(std::span<const uint8_t> b);
util::Result<std::vector<uint8_t>> FromHex(std::string_view s);

// What DESCRIBE announces of one track.
struct MediaOffer {
  std::string kind;       // "video" / "audio"
  int payloadType = 96;
  std::string rtpmap;     // "H264/90000"
  std::string fmtp;       // parameters after "a=fmtp:<pt> ", empty for none
  std::string control;    // "streamid=0"
};

std::string BuildSDP(std::string_view session_name, std::string_view origin_addr, const std::vector<MediaOffer>& media);

}  // namespace plugins::rtsp
