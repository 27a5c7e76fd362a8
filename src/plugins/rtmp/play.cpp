/*
 * Turns engine media into RTMP messages: FLV tags are stripped to their bodies and sent through
 * Conn, with sequence headers sent ahead of them when playback starts. It also builds the onStatus
 * command body.
 */
#include "plugins/rtmp/play.h"

#include "plugins/flv/flv_viewer.h"

namespace plugins::rtmp {

util::Error SendTag(Conn& c, uint32_t streamID, std::span<const asio::const_buffer> tag) {
  // Expects the 11-byte tag header alone in the first buffer; a shorter tag is skipped without an
  // error.
  if (tag.size() < 2 || tag[0].size() < 11) return {};
  auto* h = static_cast<const uint8_t*>(tag[0].data());
  uint8_t type = h[0];
  // FLV keeps the top eight timestamp bits in byte 7, so bytes 4 to 7 of 00 00 05 01 give 16777216
  // + 5 = 16777221.
  uint32_t ts = uint32_t(h[4]) << 16 | uint32_t(h[5]) << 8 | h[6] | uint32_t(h[7]) << 24;
  // Drops the tag header in front and the trailing buffer; three buffers leave one.
  auto body = tag.subspan(1, tag.size() - 2);
  // Audio rides along with the next video message, as the FLV viewers do.
  return c.Send(type == kAudio ? kCSAudio : kCSVideo, type, ts, streamID, body, flv::KindOf(tag), type == kAudio);
}

namespace {
void SendHead(Conn& c, uint32_t streamID, uint8_t type, engine::track::AVRingReader& reader) {
  // Stored before the head is fetched, so a head replaced in between leaves ConfSeq behind, not
  // ahead of what was sent.
  reader.ConfSeq = reader.Track->SequenceHeadSeq.load();
  auto head = reader.Track->GetSequenceHead();
  if (!head || head->empty()) return;
  const asio::const_buffer b(head->data(), head->size());
  c.Send(type == kAudio ? kCSAudio : kCSVideo, type, 0, streamID, std::span<const asio::const_buffer>(&b, 1));
}
}  // namespace

void SendSequenceHeaders(Conn& c, uint32_t streamID, engine::Subscriber& sub) {
  auto player = sub.Player();
  auto cfg = sub.GetConfig();
  bool video = player.Video && player.VideoReader && cfg.SubVideo;
  bool audio = player.Audio && player.AudioReader && cfg.SubAudio;
  c.Sender().SetHasVideo(video);
  if (video) SendHead(c, streamID, kVideo, *player.VideoReader);
  if (audio) SendHead(c, streamID, kAudio, *player.AudioReader);
}

std::vector<uint8_t> OnStatus(std::string_view level, std::string_view code, std::string_view description) {
  amf::Encoder e;
  // The Nil makes the info object Arg(1), where Client::Await looks for it.
  e.Str("onStatus").Num(0).Nil().Add(amf::Value::Obj({{"level", amf::Value::Str(std::string(level))},
                                                      {"code", amf::Value::Str(std::string(code))},
                                                      {"description", amf::Value::Str(std::string(description))}}));
  return e.Take();
}

}  // namespace plugins::rtmp
