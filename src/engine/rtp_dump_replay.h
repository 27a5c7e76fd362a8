#pragma once
// RTPDumpPublisher: publishes an RTP dump (the records the PS publisher writes) as a live
// stream. Packets are sorted by payload type into the video and audio codec tracks' RTP input,
// with the recorded pauses between them; the end of the file closes the stream. Its one task
// is Run; closing or kicking the stream ends it.
#include "engine/publisher.h"
#include "engine/replay/rtp_dump.h"

#include <cstdio>
#include <optional>
#include <string>

namespace engine {

struct RTPDumpOptions {
  std::string vcodec = "h264";  // h264, h265, av1
  std::string acodec;           // pcma, pcmu, opus; empty: no audio
  int vpayload = 96;
  int apayload = 97;
};

// The FLV codec ID of an RTP dump's video / audio codec name; nullopt when not carried.
std::optional<uint8_t> DumpVideoCodec(const std::string& name);
std::optional<uint8_t> DumpAudioCodec(const std::string& name);

class RTPDumpPublisher : public Publisher {
 public:
  // Takes the file; it is closed when the publisher goes.
  RTPDumpPublisher(std::FILE* file, RTPDumpOptions opts);
  ~RTPDumpPublisher() override;

  // After admission: makes the tracks and feeds the records until the file ends or the
  // publisher closes.
  asio::awaitable<void> Run();

 private:
  void Feed(std::span<const uint8_t> packet);

  std::FILE* file_;
  replay::RTPDumpReader reader_;
  const RTPDumpOptions opts_;
  uint64_t undecodable_ = 0, foreign_ = 0;  // packets skipped, reported at the end
};

}  // namespace engine
