#pragma once
// StreamHooks over the engine's stream registry.
#include "plugins/gb28181/engine_hooks.h"

namespace plugins::gb28181 {

class EngineStreams : public StreamHooks {
 public:
  bool Exists(const std::string& path) override;
  void Close(const std::string& path) override;
  void SetPaused(const std::string& path, bool paused) override;
  uintptr_t Identity(const std::string& path) override;
};

}  // namespace plugins::gb28181
