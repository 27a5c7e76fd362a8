#pragma once
// The end of a file replay: a replay writes up to its speed limit ahead of real time, and a file
// recorded in bursts (an encoder flushing its last frames) may end further ahead still. Closing
// the stream at once would cut viewers that play in real time short of the last frames.
#include "engine/publisher.h"

namespace engine {

// Viewers start reading a moment after the first frame was written and pace themselves from
// there: they reach the last frame that much after it was due.
inline constexpr std::chrono::seconds kReplayEndGrace{1};

// Sleeps until the last frame written to pub's tracks is due by the tracks' own pacing clocks,
// plus kReplayEndGrace (at most limit); false when pub closed meanwhile.
asio::awaitable<bool> AwaitLastFrameDue(Publisher& pub, std::chrono::nanoseconds limit = std::chrono::seconds(10));

}  // namespace engine
