/*
 * Works out how long a finished replay must stay open, from the later of its two tracks' last
 * frames, and sleeps that long on the publisher's context.
 */
#include "engine/replay_end.h"

#include <algorithm>

namespace engine {

namespace {
std::chrono::nanoseconds UntilDue(const track::Media* t) {
  if (!t || !t->流速控制.started) return {};
  const common::AVFrame* last = t->PreFrame();
  if (!last) return {};
  const auto due = t->流速控制.起始时间 + (last->Timestamp - t->流速控制.起始时间戳);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(due - std::chrono::steady_clock::now());
}
}  // namespace

asio::awaitable<bool> AwaitLastFrameDue(Publisher& pub, std::chrono::nanoseconds limit) {
  const auto due = std::max(UntilDue(pub.VideoTrack.get()), UntilDue(pub.AudioTrack.get()));
  // A last frame due in 3 s gives 3 + 1 = 4 s; one already overdue counts as 0.
  const auto left = std::min(limit, std::max(due, std::chrono::nanoseconds(0)) + kReplayEndGrace);
  if (left.count() <= 0) co_return !pub.IsClosed();
  co_return co_await pub.Context().Sleep(left);
}

}  // namespace engine
