#pragma once
// The fixed errors of streams, publishers and subscribers. Callers compare with Is(); the texts
// are what peers and plugins see ("Duplicate Publish" decides a GB28181 reply, for one).
#include "engine/util/error.h"

namespace engine {

extern const util::Error ErrBadStreamName;     // "StreamPath Illegal"
extern const util::Error ErrStreamIsClosed;    // "Stream Is Closed"
extern const util::Error ErrAuth;              // "Auth Failed"
extern const util::Error ErrDuplicatePublish;  // "Duplicate Publish"
extern const util::Error ErrPublisherLost;     // "Publisher Lost"
extern const util::Error ErrTrackMute;         // "Track Mute"
extern const util::Error ErrBadTrackName;      // "Track Already Exist"
extern const util::Error ErrStreamNotExist;    // "stream not exist"
extern const util::Error ErrNoPullConfig;      // "no pull config"
extern const util::Error ErrNoPushConfig;      // "no push config"

}  // namespace engine
