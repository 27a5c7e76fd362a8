#pragma once
// Process-wide engine state shared by the files of the engine root (not for plugins).
#include "engine/engine.h"

#include <mutex>
#include <typeindex>

namespace engine::state {

struct State {
  std::mutex mu;
  std::vector<Plugin*> plugins;
  std::map<std::string, std::unique_ptr<Plugin>, std::less<>> byName;
  std::vector<std::string> apiList;
  std::string configRaw;
  SysInfoRecord sysInfo;
  std::shared_ptr<util::SafeChan<EventPtr>> bus;
  std::optional<asio::any_io_executor> executor;
  std::map<std::type_index, std::vector<std::function<void(const Event&)>>> handlers;
};
State& Get();

// Registers the plugin's API handlers on its own and the engine's listener.
void RegisterHandlers(Plugin& p);
// The executor for saves and listeners: the engine's, else the shared runtime's.
asio::any_io_executor Executor();
// Points the engine's opt-in log output at where ("" ends it); the same target is kept open.
void SetLogOutput(const std::string& where);

}  // namespace engine::state
