/*
 * Turns frames held in the track's ring into lists of buffers and writes those lists out. Building
 * a list collects only pointers and lengths, so it stays usable just as long as the frame's memory
 * does. A write then takes one of two paths: a loop that hands a synchronous writer one buffer at
 * a time, or a single gathered write that is awaited.
 */
#include "engine/play_values.h"

namespace engine {

namespace {
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// bufs is taken by value so that the list lives in the coroutine until the write ends. The callers
// pass a temporary that is gone once they return the awaitable.
asio::awaitable<util::Error> WriteAll(AsyncWriter& w, std::vector<asio::const_buffer> bufs) {
  co_return co_await w.WriteBuffers(bufs);
}

util::Result<size_t> WriteSync(util::Writer& w, const std::vector<asio::const_buffer>& bufs) {
  size_t n = 0;
  for (auto& b : bufs) {
    // The first failure ends the loop and drops the count, though earlier buffers have already
    // been written.
    if (auto err = w.Write({static_cast<const uint8_t*>(b.data()), b.size()})) return err;
    n += b.size();
  }
  return n;
}
}  // namespace

std::vector<asio::const_buffer> VideoFrame::GetAnnexB() const {
  std::vector<asio::const_buffer> out;
  // Two parameter sets and one unit of three pieces give 2*2 + 1 + 3 = 8 buffers.
  if (Frame.IFrame && Frame.ParamSets) {
    for (auto& s : Frame.ParamSets->Sets) {
      out.emplace_back(kStartCode, 4);
      out.emplace_back(s.data(), s.size());
    }
  }
  for (auto& unit : Frame.AUList) {
    out.emplace_back(kStartCode, 4);
    for (auto& b : unit) out.emplace_back(b.data(), b.Len());
  }
  return out;
}

util::Result<size_t> VideoFrame::WriteAnnexBTo(util::Writer& w) const { return WriteSync(w, GetAnnexB()); }

asio::awaitable<util::Error> VideoFrame::WriteAnnexBTo(AsyncWriter& w) const { return WriteAll(w, GetAnnexB()); }

std::vector<asio::const_buffer> AudioFrame::GetADTS() const {
  std::vector<asio::const_buffer> out;
  if (!Frame.ADTS.Empty()) out.emplace_back(Frame.ADTS.data(), Frame.ADTS.Len());
  for (auto& unit : Frame.AUList) {
    for (auto& b : unit) out.emplace_back(b.data(), b.Len());
  }
  return out;
}

namespace {
std::vector<asio::const_buffer> RawUnits(const common::AVFrame& f) {
  std::vector<asio::const_buffer> out;
  for (auto& unit : f.AUList) {
    for (auto& b : unit) out.emplace_back(b.data(), b.Len());
  }
  return out;
}
}  // namespace

util::Result<size_t> AudioFrame::WriteRawTo(util::Writer& w) const { return WriteSync(w, RawUnits(Frame)); }

asio::awaitable<util::Error> AudioFrame::WriteRawTo(AsyncWriter& w) const { return WriteAll(w, RawUnits(Frame)); }

util::Error FLVFrame::WriteTo(util::Writer& w) const {
  for (auto& b : Buffers) {
    if (auto err = w.Write({static_cast<const uint8_t*>(b.data()), b.size()})) return err;
  }
  return {};
}

}  // namespace engine
