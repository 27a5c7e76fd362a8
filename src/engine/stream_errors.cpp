/*
 * Defines the shared error objects once for the whole program. They are built during static
 * initialization, so static initializers in other source files must not rely on them.
 */
#include "engine/stream_errors.h"

namespace engine {

const util::Error ErrBadStreamName("StreamPath Illegal");
const util::Error ErrStreamIsClosed("Stream Is Closed");
const util::Error ErrAuth("Auth Failed");
const util::Error ErrDuplicatePublish("Duplicate Publish");
const util::Error ErrPublisherLost("Publisher Lost");
const util::Error ErrTrackMute("Track Mute");
const util::Error ErrBadTrackName("Track Already Exist");
const util::Error ErrStreamNotExist("stream not exist");
const util::Error ErrNoPullConfig("no pull config");
const util::Error ErrNoPushConfig("no push config");

}  // namespace engine
