/*
 * Defines two process-wide atomic switches that both start as true.
 */
#include "engine/common/track.h"

namespace engine::common {

std::atomic<bool> EnableAVCC{true};
std::atomic<bool> EnableRTP{true};

}  // namespace engine::common
