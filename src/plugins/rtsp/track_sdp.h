#pragma once
// Between session descriptions and the engine's tracks: what DESCRIBE offers for a track, and
// the tracks an ANNOUNCEd description makes in a publisher.
#include "engine/publisher.h"
#include "engine/track/media.h"
#include "plugins/rtsp/sdp.h"

#include <optional>

namespace plugins::rtsp {

// The offer of a track, or nothing for codecs RTSP players are not offered (AV1).
std::optional<MediaOffer> OfferOf(engine::track::Media& t, std::string control);

// Makes the publisher's track for one announced medium, configured from its parameters (sprop
// sets, AAC config); nullptr for a codec the engine does not carry. The track's RTP input then
// takes the medium's packets.
std::shared_ptr<engine::track::Media> TrackOf(engine::Publisher& pub, const SDPMedia& m);

// One RTP packet of a medium into its track (the track reorders and depacketises); a packet
// that does not parse is dropped.
void WriteRTPPacket(engine::track::Media& t, util::Buffer packet);

}  // namespace plugins::rtsp
