#pragma once
// Held<E>: a bus event that keeps what it points at (a stream, a publisher, a subscriber) alive
// until the last plugin has handled it; the event records carry plain pointers. It reports the
// name of E, and As<E>() finds it.
#include "engine/event.h"

#include <memory>
#include <string>
#include <vector>

namespace engine {

template <class E>
struct Held : E {
  std::vector<std::shared_ptr<const void>> keep;
  std::string String() const override { return name; }
  std::string name;
};

// A new held event named after E (name as the bus prints it, "SEclose").
template <class E>
std::shared_ptr<Held<E>> MakeHeld(std::string name) {
  auto e = std::make_shared<Held<E>>();
  e->name = std::move(name);
  return e;
}

}  // namespace engine
