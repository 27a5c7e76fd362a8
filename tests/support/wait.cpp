/*
 * Runs the condition on the calling thread and measures against the steady clock, so changes to
 * the system time cannot alter the wait.
 */
#include "support/wait.h"

#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testsupport
