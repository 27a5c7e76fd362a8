#pragma once
// The interfaces by which streams, publishers and subscribers meet tracks (track/ implements
// them) and by which a track reaches its stream and publisher (the stream registry and the
// publishers implement those).
#include "engine/common/frame.h"
#include "engine/log/log.h"
#include "engine/util/list.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace engine::common {

enum class TrackState : uint8_t { Online = 0, Offline = 1 };
enum class TrackKind : uint8_t { Video, Audio, Data };

// What a track takes from its publisher's publish settings.
struct PublishSettings {
  Duration BufferTime{0};                                   // history kept for late joiners
  Duration SpeedLimit{std::chrono::milliseconds(500)};      // most a frame is held back (0: no pacing)
};

// Engine switches for the views tracks build (set by the engine start; both on by default).
extern std::atomic<bool> EnableAVCC;
extern std::atomic<bool> EnableRTP;

class Track;
class AVTrack;
using RTPItem = util::ListItem<RTPFrame>;

// A stream as its tracks see it. Implemented by the stream registry.
class IStream {
 public:
  virtual ~IStream() = default;
  // Asks the stream's task to add the track; done runs once with the outcome (no error: added).
  // Safe from any task; the track's writer does not wait for it.
  virtual void AddTrack(std::shared_ptr<Track> track, std::function<void(util::Error)> done) = 0;
  virtual void RemoveTrack(std::shared_ptr<Track> track) = 0;
  virtual log::Logger GetLogger() const = 0;
  virtual std::chrono::steady_clock::time_point GetStartTime() const = 0;
};

// The time line a publisher's tracks share. Tracks of one source (a PS stream, a file) stamp
// their frames on one clock, but each starts when its own first frame is complete, and a video
// frame completes later than the audio beside it; timing each track from its own start would put
// equal DTS at different times and make interleaving readers hold one track back for the other.
struct TimeBase {
  std::mutex Mu;
  bool Set = false;
  int64_t DTS = 0;      // 90 kHz, of the first frame of the first track to start
  Duration Stamp{0};    // that frame's time line value
};

// A publisher as its tracks see it. Implemented by the publishers.
class IPublisher {
 public:
  virtual ~IPublisher() = default;
  virtual log::Logger GetLogger() const = 0;
  virtual PublishSettings GetPublishSettings() const = 0;
  // The stream published to; null before the publisher is attached.
  virtual std::shared_ptr<IStream> GetStream() const = 0;
  // The publisher's audio track, told about video key frames (Narrow); may be null.
  virtual AVTrack* GetAudioTrack() const = 0;
  // Stops the publisher (its input cannot be used).
  virtual void Stop(util::Error reason) = 0;
  // The time line its tracks share; null: each track keeps its own.
  virtual TimeBase* SharedTimeBase() { return nullptr; }
};

class Track : public std::enable_shared_from_this<Track> {
 public:
  virtual ~Track() = default;
  virtual TrackKind Kind() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual int GetBPS() const = 0;
  virtual int GetFPS() const = 0;
  virtual int GetDrops() const = 0;
  virtual int GetRBSize() const = 0;
  virtual int GetReaderCount() const = 0;
  virtual std::shared_ptr<IPublisher> GetPublisher() const = 0;
  virtual WallClock::time_point LastWriteTime() const = 0;
  virtual TrackState GetState() const = 0;
  // The stream sets tracks offline when their publisher goes; the next frame brings them back.
  virtual void SetState(TrackState s) = 0;
  virtual void SnapForJson() = 0;
  virtual std::string MarshalJSON() const = 0;
  virtual void Dispose() = 0;
};

// Operations of audio and video tracks.
class AVTrack : public Track {
 public:
  virtual void Attach() = 0;
  virtual void Detach() = 0;
  virtual AVFrame& CurrentFrame() = 0;
  virtual const AVFrame* PreFrame() const = 0;
  // A buffer the track may keep: a shell over b, or a pooled copy when b's bytes get reused.
  virtual util::Buffer GetFromPool(const util::Buffer& b) = 0;
  // An RTP item for WriteRTP (the caller fills it with RTPFrame::Unmarshal).
  virtual RTPItem* GetRTPFromPool() = 0;
  virtual void SetSpeedLimit(Duration d) = 0;
  // Pacing owed by the last writes (file replays faster than real time); the publisher sleeps it.
  virtual Duration TakeSpeedDelay() = 0;
  virtual util::Error WriteAVCC(uint32_t ts, util::BLL&& chain) = 0;
  // A packet that may arrive out of order; the track owns item afterwards.
  virtual void WriteRTP(RTPItem* item) = 0;
  // A packet from a publisher that orders its packets itself.
  virtual void WriteRTPPack(RTPFrame&& packet) = 0;
  virtual util::Error WriteSequenceHead(util::Buffer header) = 0;
  virtual void Flush() = 0;
  // Audio: record the current frame as the mark of a video key frame.
  virtual void Narrow() {}
};

}  // namespace engine::common
