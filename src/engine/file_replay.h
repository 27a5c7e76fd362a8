#pragma once
// FileReplayPublisher: publishes an MP4 or MPEG-TS file as a live stream. Its one task (Run)
// writes the file's access units and audio frames into the codec tracks with their times, paced
// to real time by the publish setting speedlimit, and closes the stream at the end of the file
// (or starts over with loop). It is a publisher like any other: closing or kicking the stream
// ends it.
#include "engine/publisher.h"
#include "engine/replay/file_demuxer.h"

#include <memory>

namespace engine {

class FileReplayPublisher : public Publisher {
 public:
  FileReplayPublisher(std::unique_ptr<replay::FileDemuxer> file, bool loop);

  // After admission: makes the tracks and writes the file until it ends or the publisher closes.
  asio::awaitable<void> Run();
  bool TracksShareOneClock() const override { return true; }

 private:
  void MakeTracks();
  void Write(const replay::MediaPacket& p);

  std::unique_ptr<replay::FileDemuxer> file_;
  const bool loop_;
  bool pub_audio_ = false, pub_video_ = false;
  // File times become stream times: shifted so they start above 0, and on by the file's length
  // at every loop so that they keep rising.
  std::optional<int64_t> offset_;
  // Over the first round: the earliest DTS, and per kind (video, audio) the last DTS and the
  // last step between two frames; the file lasts from the first to the end of its last frame.
  int64_t first_dts_ = 0;
  int64_t last_dts_[2] = {0, 0}, step_[2] = {0, 0};
  bool seen_[2] = {false, false};
  bool looped_ = false;
  int64_t Span() const;

};

}  // namespace engine
