#pragma once
// Playing a stream onto an RTMP connection, for the server's players and for pushers: the FLV
// tags playback hands over leave as RTMP messages with one gathered write each.
#include "engine/play_values.h"
#include "engine/subscriber.h"
#include "plugins/rtmp/conn.h"

namespace plugins::rtmp {

// Sends one FLV tag ([11-byte header, body..., 4-byte size]) as an audio or video message.
util::Error SendTag(Conn& c, uint32_t streamID, std::span<const asio::const_buffer> tag);
// Sends the tracks' decoder configurations (before the first frame) and marks them sent.
void SendSequenceHeaders(Conn& c, uint32_t streamID, engine::Subscriber& sub);

class RTMPPlayer : public engine::Subscriber {
 public:
  RTMPPlayer(Conn& c, uint32_t streamID) : conn_(c), sid_(streamID) {}
  asio::awaitable<util::Error> OnFLV(const engine::FLVFrame& f) override { co_return SendTag(conn_, sid_, f.Buffers); }

 private:
  Conn& conn_;
  uint32_t sid_;
};

// amf0 of an onStatus command.
std::vector<uint8_t> OnStatus(std::string_view level, std::string_view code, std::string_view description);

}  // namespace plugins::rtmp
