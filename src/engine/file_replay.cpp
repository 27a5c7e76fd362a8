/*
 * Plays a demuxed file into the publisher's tracks. Run makes the tracks, then reads a packet,
 * shifts its times in Write and waits in PaceWrites, until the file ends or the publisher is
 * closed. With loop on, the end of the file adds the measured length to the time shift and
 * rewinds. Otherwise the stream is closed once the last frame is due.
 */
#include "engine/file_replay.h"

#include "engine/codec/codec.h"
#include "engine/replay_end.h"
#include "engine/stream.h"
#include "engine/util/io.h"

namespace engine {

namespace {
constexpr int64_t kStart = 90000;  // the first DTS: B-frame PTS and earlier audio stay positive

uint8_t VideoCodecID(replay::Codec c) { return c == replay::Codec::H265 ? codec::CodecID_H265 : codec::CodecID_H264; }

uint8_t AudioCodecID(replay::Codec c) {
  switch (c) {
    case replay::Codec::PCMA: return codec::CodecID_PCMA;
    case replay::Codec::PCMU: return codec::CodecID_PCMU;
    case replay::Codec::Opus: return codec::CodecID_OPUS;
    default: return codec::CodecID_AAC;
  }
}
}  // namespace

FileReplayPublisher::FileReplayPublisher(std::unique_ptr<replay::FileDemuxer> file, bool loop)
    : file_(std::move(file)), loop_(loop) {}

void FileReplayPublisher::MakeTracks() {
  const auto cfg = GetConfig();
  // A kind needs both the setting and a track in the file; Run drops packets of a kind left out
  // here.
  pub_video_ = cfg.PubVideo && file_->Video();
  pub_audio_ = cfg.PubAudio && file_->Audio();
  for (const auto& name : file_->Skipped()) Logger.Warn("codec not supported, skipped", {log::Str("codec", name)});
  // The stream waits only for what the file holds.
  SetPubKinds(pub_audio_, pub_video_);
  if (pub_video_) CreateVideoTrack(VideoCodecID(file_->Video()->codec));
  if (pub_audio_) {
    const auto& a = *file_->Audio();
    CreateAudioTrack(AudioCodecID(a.codec));
    // MP4 keeps the AAC configuration apart from the frames; TS frames carry ADTS headers.
    if (AudioTrack && a.codec == replay::Codec::AAC && a.extradata.size() >= 2) {
      std::vector<uint8_t> head = {0xaf, 0x00};
      head.insert(head.end(), a.extradata.begin(), a.extradata.end());
      (void)AudioTrack->WriteSequenceHead(util::Buffer::CopyOf(head));
    }
  }
}

int64_t FileReplayPublisher::Span() const {
  int64_t end = first_dts_;
  for (int k = 0; k < 2; ++k) {
    // A last frame is taken to last as long as the step before it. With video ending at 9000 (step
    // 3000), audio at 10000 (step 1920) and a first DTS of 0, the span is 12000.
    if (seen_[k]) end = std::max(end, last_dts_[k] + step_[k]);
  }
  return end - first_dts_;
}

void FileReplayPublisher::Write(const replay::MediaPacket& p) {
  if (!offset_) {
    // A first DTS of 1000 gives an offset of 89000, so a PTS of 4000 goes out as 93000.
    offset_ = kStart - p.dts;
    first_dts_ = p.dts;
  }
  const int k = p.video ? 0 : 1;
  // Later rounds bring the same file times, so the first round's measurements stand.
  if (!looped_) {
    // An equal or falling DTS leaves the step alone, so it never becomes zero or negative through
    // reordering.
    if (seen_[k] && p.dts > last_dts_[k]) step_[k] = p.dts - last_dts_[k];
    last_dts_[k] = seen_[k] ? std::max(last_dts_[k], p.dts) : p.dts;
    seen_[k] = true;
    first_dts_ = std::min(first_dts_, p.dts);
  }
  const auto pts = uint32_t(p.pts + *offset_), dts = uint32_t(p.dts + *offset_);
  if (p.video) {
    if (VideoTrack) VideoTrack->WriteAnnexB(pts, dts, util::ReuseBuffer(p.data));
    return;
  }
  if (!AudioTrack) return;
  if (p.data.size() >= 2 && p.data[0] == 0xFF && (p.data[1] & 0xF0) == 0xF0) {
    AudioTrack->WriteADTS(pts, util::ReuseBuffer(p.data));
  } else {
    AudioTrack->WriteRawBytes(pts, util::ReuseBuffer(p.data));
  }
}

asio::awaitable<void> FileReplayPublisher::Run() {
  MakeTracks();
  util::Error err;
  while (!IsClosed()) {
    auto p = file_->Next();
    // Without offset_ nothing has been written, and looping over such a file would spin without
    // ever reaching the wait in PaceWrites.
    if (!p && p.error().Is(util::ErrEOF) && loop_ && offset_) {
      // The next round starts where this one's last frame ends.
      *offset_ += Span();
      looped_ = true;
      if ((err = file_->Rewind())) break;
      continue;
    }
    if (!p) {
      err = p.error();
      break;
    }
    if ((p->video && !pub_video_) || (!p->video && !pub_audio_)) continue;
    Write(*p);
    co_await PaceWrites();
  }
  if (IsClosed()) co_return;
  if (err && !err.Is(util::ErrEOF)) Logger.Error("replay", {log::Err(err)});
  Logger.Info("replay end");
  // False means the wait did not run its course, and the stream is then not closed from here.
  if (!co_await AwaitLastFrameDue(*this)) co_return;
  // The file is over: so is the stream.
  if (auto s = GetStream()) s->Close();
  Stop({log::Str("reason", "eof")});
}

}  // namespace engine
