/*
 * Run creates the tracks that the settings and codec names allow, then loops: read a record, sleep
 * its delay, hand the packet to Feed, await PaceWrites. Feed parses each packet once to pick a
 * track by payload type, and a second time into an item from that track's pool. Both skip counters
 * are logged once reading stops on an open stream.
 */
#include "engine/rtp_dump_replay.h"

#include "engine/codec/codec.h"
#include "engine/replay_end.h"
#include "engine/stream.h"
#include "engine/util/io.h"
#include "engine/util/rtp_packet.h"

namespace engine {


std::optional<uint8_t> DumpVideoCodec(const std::string& name) {
  if (name == "h264") return codec::CodecID_H264;
  if (name == "h265") return codec::CodecID_H265;
  if (name == "av1") return codec::CodecID_AV1;
  return std::nullopt;
}

std::optional<uint8_t> DumpAudioCodec(const std::string& name) {
  // AAC is not among them: its configuration travels outside RTP and a dump does not keep it.
  if (name == "pcma") return codec::CodecID_PCMA;
  if (name == "pcmu") return codec::CodecID_PCMU;
  if (name == "opus") return codec::CodecID_OPUS;
  return std::nullopt;
}

RTPDumpPublisher::RTPDumpPublisher(std::FILE* file, RTPDumpOptions opts)
    : file_(file), reader_(file), opts_(std::move(opts)) {}

RTPDumpPublisher::~RTPDumpPublisher() {
  if (file_) std::fclose(file_);
}

void RTPDumpPublisher::Feed(std::span<const uint8_t> packet) {
  util::RTPPacket head;
  if (head.Unmarshal(packet)) {
    ++undecodable_;
    return;
  }
  common::AVTrack* t = nullptr;
  if (VideoTrack && head.PayloadType == opts_.vpayload) t = VideoTrack.get();
  // Tested last, so audio wins when both payload types are equal and both tracks exist.
  if (AudioTrack && head.PayloadType == opts_.apayload) t = AudioTrack.get();
  if (!t) {
    ++foreign_;
    return;
  }
  auto* item = t->GetRTPFromPool();
  // The span points into the reader's buffer, which the next record overwrites, so the item gets a
  // copy of its own.
  if (item->Value.Unmarshal(util::Buffer::CopyOf(packet))) {
    item->Value.Clear();
    item->Recycle();
    ++undecodable_;
    return;
  }
  t->WriteRTP(item);
}

asio::awaitable<void> RTPDumpPublisher::Run() {
  const auto cfg = GetConfig();
  const auto v = cfg.PubVideo ? DumpVideoCodec(opts_.vcodec) : std::nullopt;
  // An empty acodec matches no name, which yields nullopt and no audio track.
  const auto a = cfg.PubAudio ? DumpAudioCodec(opts_.acodec) : std::nullopt;
  SetPubKinds(a.has_value(), v.has_value());
  if (v) CreateVideoTrack(*v);
  if (a) CreateAudioTrack(*a);
  util::Error err;
  while (!IsClosed()) {
    auto rec = reader_.Next();
    if (!rec) {
      err = rec.error();
      break;
    }
    if (rec->delay.count() > 0) {
      util::Context ctx = Context();
      if (!co_await ctx.Sleep(rec->delay)) break;
    }
    Feed(rec->packet);
    co_await PaceWrites();
  }
  if (IsClosed()) co_return;
  // A truncated or overlong record is logged, then ends the replay the same way as a clean end.
  if (err && !err.Is(util::ErrEOF)) Logger.Error("replay", {log::Err(err)});
  Logger.Info("replay end", {log::Uint("undecodable", undecodable_), log::Uint("otherPayload", foreign_)});
  if (!co_await AwaitLastFrameDue(*this)) co_return;
  if (auto s = GetStream()) s->Close();
  Stop({log::Str("reason", "eof")});
}

}  // namespace engine
