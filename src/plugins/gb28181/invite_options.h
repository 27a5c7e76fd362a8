#pragma once
// InviteOptions and the texts of an invite: the SSRC, the stream path, the SDP offer, what the
// answer says, and the MANSRTSP bodies of playback control (GB/T 28181 annex B).
#include "engine/util/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plugins::gb28181 {

using engine::util::Error;

struct InviteOptions {
  int64_t Start = 0;  // playback start, Unix seconds; 0 for live
  int64_t End = 0;    // playback end, Unix seconds; 0 for live
  std::string dump;   // dump directory of the PS receiver
  std::string ssrc;   // the 10-digit SSRC offered
  uint32_t SSRC = 0;  // the SSRC the receiver is bound to
  uint16_t MediaPort = 0;
  std::string StreamPath;
  std::function<void(uint16_t)> recyclePort;

  bool IsLive() const { return Start == 0 || End == 0; }
  bool Record() const { return !IsLive(); }
  // "t=start end"
  std::string String() const;
  // Reads start and end (each when non-empty); "start < end" unless Start < End.
  Error Validate(std::string_view start, std::string_view end);
  // "1" for a playback or "0" for live, characters 4 to 8 of serial, a random 1000..9998.
  Error CreateSSRC(const std::string& serial);
};

// The engine stream path of an invite of a channel.
std::string InviteStreamPath(const std::string& device_id, const std::string& channel_id, const InviteOptions& opt);

// The SDP offer: recvonly PS/MPEG4/H264/H265 on opt.MediaPort at media_ip, y= the SSRC, and
// for TCP the passive setup of RFC 4145.
std::string BuildInviteSDP(const std::string& channel_id, const std::string& media_ip, const InviteOptions& opt,
                           bool tcp);

// What a 200 answer's SDP says about the media.
struct InviteAnswer {
  std::optional<uint32_t> ssrc;  // from a y= line
  Error ssrc_error;              // a y= line whose value is not a 32-bit number
  std::optional<bool> tcp;       // from the m= line: true for TCP/RTP/AVP
};
InviteAnswer ParseInviteAnswer(std::string_view sdp);

// MANSRTSP bodies of INFO requests; cseq is the device's sequence number before the request.
std::string PauseBody(int64_t cseq);
std::string ResumeBody(int64_t cseq);
std::string PlayAtBody(int64_t cseq, uint32_t second);
std::string PlayForwardBody(int64_t cseq, float speed);

}  // namespace plugins::gb28181
