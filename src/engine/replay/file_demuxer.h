#pragma once
// FileDemuxer: the packets of an MP4 (plain or fragmented) or MPEG-TS file, read with
// libavformat, for the first video stream (H.264, H.265) and the first audio stream (AAC, G.711,
// Opus) it holds. Video leaves as Annex B access units whatever the container stored; times are
// 90 kHz ticks. Only the local file protocol is allowed: a name can never reach the network or
// another file through a protocol or a playlist. One task uses an instance; no logger, no clock.
#include "engine/util/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine::replay {

enum class Container { MP4, TS };

enum class Codec { H264, H265, AAC, PCMA, PCMU, Opus };

struct StreamInfo {
  Codec codec;
  std::vector<uint8_t> extradata;  // AAC: the AudioSpecificConfig, when the container has one
  int sample_rate = 0;
  int channels = 0;
};

struct MediaPacket {
  bool video = false;
  int64_t pts = 0;  // 90 kHz
  int64_t dts = 0;
  bool key = false;
  std::span<const uint8_t> data;  // valid until the next Next()
};

class FileDemuxer {
 public:
  ~FileDemuxer();
  FileDemuxer(const FileDemuxer&) = delete;
  FileDemuxer& operator=(const FileDemuxer&) = delete;

  // Opens path as the container says and reads its stream list.
  static util::Result<std::unique_ptr<FileDemuxer>> Open(const std::string& path, Container c);

  const std::optional<StreamInfo>& Video() const { return video_; }
  const std::optional<StreamInfo>& Audio() const { return audio_; }
  // Codec names of the streams that are not carried (one entry per stream).
  const std::vector<std::string>& Skipped() const { return skipped_; }

  // The next packet of the carried streams; util::ErrEOF at the end of the file, another error
  // for a file that cannot be read further.
  util::Result<MediaPacket> Next();
  // Back to the first packet (loop replays).
  util::Error Rewind();

 private:
  struct Impl;
  explicit FileDemuxer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<StreamInfo> video_, audio_;
  std::vector<std::string> skipped_;
};

}  // namespace engine::replay
