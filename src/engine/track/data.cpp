/*
 * Makes a shared string data track, with a lock if asked.
 */
#include "engine/track/data.h"

namespace engine::track {

std::shared_ptr<Data<std::string>> NewDataTrack(std::string name, bool with_lock) {
  return std::make_shared<Data<std::string>>(std::move(name), with_lock);
}

}  // namespace engine::track
