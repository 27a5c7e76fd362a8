#pragma once
// Blocking waits of a test's main thread for something another thread or process does.
#include <chrono>
#include <functional>

namespace testsupport {

// Polls cond every 10 ms until it holds; false when the deadline passes first (cond is asked once
// more at the deadline, so a slow machine that got there late still passes).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace testsupport
