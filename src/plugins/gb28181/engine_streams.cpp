/*
 * Serves the plugin's stream hooks from the engine's stream registry, looking the path up anew on
 * each call and keeping no state. For an unknown path Identity gives 0 and Close and SetPaused do
 * nothing.
 */
#include "plugins/gb28181/engine_streams.h"

#include "engine/stream.h"

namespace plugins::gb28181 {

bool EngineStreams::Exists(const std::string& path) { return engine::AllStreams().Has(path); }

void EngineStreams::Close(const std::string& path) {
  auto s = engine::AllStreams().Get(path);
  if (s && !s->IsClosed()) s->Close();
}

uintptr_t EngineStreams::Identity(const std::string& path) {
  auto s = engine::AllStreams().Get(path);
  return s ? reinterpret_cast<uintptr_t>(&*s) : 0;
}

void EngineStreams::SetPaused(const std::string& path, bool paused) {
  auto s = engine::AllStreams().Get(path);
  if (!s) return;
  if (paused) {
    s->Pause();
  } else {
    s->Resume();
  }
}

}  // namespace plugins::gb28181
