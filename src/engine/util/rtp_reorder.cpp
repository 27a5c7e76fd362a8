/*
 * Holds the reorder window length, which a window reads at its first Push.
 */
#include "engine/util/rtp_reorder.h"

namespace engine::util {

std::atomic<uint16_t> RTPReorderBufferLen{50};

}  // namespace engine::util
