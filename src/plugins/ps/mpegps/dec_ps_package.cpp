#include "plugins/ps/mpegps/dec_ps_package.h"

namespace plugins::ps::mpegps {

using engine::util::Error;
using engine::util::Result;

const Error ErrBadProgramStreamMap("invalid program stream map");

namespace {
bool IsPackStart(std::span<const uint8_t> d) {
  return d.size() > 3 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xBA;
}

// Devices repeat the map before every key frame; only a new stream type starts the assembler over.
// Keeping it otherwise saves the frame still pending from the previous pack, which would be lost.
void Assign(std::optional<MpegPsEsStream>& es, uint8_t type, size_t max_frame) {
  if (!es) {
    es.emplace(type, max_frame);
  } else if (es->Type != type) {
    es->Reset(type);
  }
}
}  // namespace

void DecPSPackage::TakeApart() {
  const size_t pack = Len();
  if (Len() >= 4) {
    Skip(4);
    Read();  // errors only end this pack; what was handed on stays handed on
  }
  Reset();
  // Room for twice the usual pack is kept; what a key frame's pack needed beyond it is given back
  // (one allocation a group of pictures, against a key frame's size held by every camera).
  if (pack > 0) average_pack_ += (double(pack) - average_pack_) / 16;
  Trim(UsualPackRoom());
}

void DecPSPackage::Feed(std::span<const uint8_t> data, bool marker) {
  const bool pack_start = IsPackStart(data);
  const bool follows_marker = after_marker_;
  if (after_marker_) {
    after_marker_ = false;
    if (!pack_start) {
      markers_broken_ = true;
    } else if (markers_seen_ < kTrustedMarkers) {
      ++markers_seen_;
    }
  }
  if (pack_start) {
    TakeApart();
    // A frame continued in the pack after a marker proves the markers do not end frames.
    check_continuation_ = follows_marker;
    if (data.size() > kMaxPackSize) return;
    Reserve(UsualPackRoom());
    Write(data);
  } else if (Len() == 0) {
    return;  // not inside a pack yet
  } else if (Len() + data.size() > kMaxPackSize) {
    Reset();  // drop the oversized pack; its remaining payloads follow an empty buffer
    return;
  } else {
    Write(data);
  }
  if (!marker) return;
  after_marker_ = true;
  if (!MarkersTrusted() || !PackComplete()) return;
  TakeApart();
  // The marker ended the frame: nothing more of it can come.
  if (video_) Emit(video_->Finish(), video_->Type, true);
  if (audio_) Emit(audio_->Finish(), audio_->Type, false);
  // Nothing more comes until the next frame time: the pack's and the frames' room is given back
  // meanwhile, so that cameras between frames share it rather than each holding its own.
  Release();
  if (video_) video_->Release();
  if (audio_) audio_->Release();
}

bool DecPSPackage::PackComplete() const {
  auto d = Unread();
  // Pack header: start code, 9 bytes, stuffing length in the low 3 bits of the 14th byte.
  if (d.size() < 14) return false;
  size_t i = 14 + (d[13] & 0x07);
  while (i < d.size()) {
    if (d.size() - i < 6 || d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] == 0xBA) return false;
    i += 6 + (size_t{d[i + 4]} << 8 | d[i + 5]);
  }
  return i == d.size();
}

void DecPSPackage::Emit(const EsFrame& frame, uint8_t type, bool is_video) {
  if (frame.data.empty() || handler_ == nullptr) return;
  if (is_video) {
    handler_->ReceiveVideo(type, frame.data, frame.pts, frame.dts);
  } else {
    handler_->ReceiveAudio(type, frame.data, frame.pts, frame.dts);
  }
}

void DecPSPackage::Lost() {
  Reset();
  after_marker_ = false;  // what followed the marker is gone: it proves nothing
  if (video_) video_->Reset(video_->Type);
  if (audio_) audio_->Reset(audio_->Type);
}

Error DecPSPackage::Read() {
  for (;;) {
    // Pack header (ISO 13818-1 Table 2-33): SCR and mux rate, then 5 reserved bits and the stuffing
    // length.
    if (Error e = Skip(9)) return e;
    auto stuffing = ReadByte();
    if (!stuffing) return stuffing.error();
    if (Error e = Skip(*stuffing & 0x07)) return e;

    for (;;) {
      auto code = Uint32();
      if (!code) return code.error();
      if (*code == kPackStartCode) break;  // another pack inside the collected bytes
      Error e;
      switch (*code) {
        case kProgramStreamMapStartCode:
          e = decProgramStreamMap();
          break;
        case kAudioStartCode:
          e = ReadElementary(audio_, false);
          break;
        case kVideoStartCode:
          e = ReadElementary(video_, true);
          break;
        default: {
          // System header, padding, private and other streams: skipped by their length. When that
          // length runs past the pack, nothing after it can be a packet start.
          auto skipped = ReadPayload();
          if (!skipped) e = skipped.error();
        }
      }
      if (e) return e;
    }
  }
}

Error DecPSPackage::ReadElementary(std::optional<MpegPsEsStream>& es, bool is_video) {
  auto payload = ReadPayload();
  if (!payload) return payload.error();
  if (!es) return {};
  const uint32_t pts_before = es->PTS;
  auto frame = es->parsePESPacket(*payload);
  if (!frame) return frame.error();
  if (is_video && check_continuation_) {
    check_continuation_ = false;
    if (es->PTS == pts_before) markers_broken_ = true;
  }
  Emit(*frame, es->Type, is_video);
  return {};
}

Result<std::span<const uint8_t>> DecPSPackage::ReadPayload() {
  auto len = Uint16();
  if (!len) return len.error();
  return ReadN(*len);
}

Error DecPSPackage::decProgramStreamMap() {
  auto payload = ReadPayload();
  if (!payload) return payload.error();
  // ISO 13818-1 Table 2-41, from the byte after program_stream_map_length.
  std::span<const uint8_t> m = *payload;
  if (m.size() < 4) return ErrBadProgramStreamMap;
  const size_t info_len = size_t{m[2]} << 8 | m[3];
  if (m.size() < 6 + info_len) return ErrBadProgramStreamMap;
  int remaining = int{m[4 + info_len]} << 8 | m[5 + info_len];
  size_t i = 6 + info_len;
  while (remaining != 0 && i + 2 <= m.size()) {
    const uint8_t type = m[i];
    const uint8_t id = m[i + 1];
    if (id >= 0xE0 && id <= 0xEF) {
      Assign(video_, type, kMaxVideoFrame);
    } else if (id >= 0xC0 && id <= 0xDF) {
      Assign(audio_, type, kMaxAudioFrame);
    }
    if (i + 4 > m.size()) break;
    const size_t info = size_t{m[i + 2]} << 8 | m[i + 3];
    i += info + 4;
    remaining -= static_cast<int>(info + 4);
  }
  if (handler_) handler_->ReceivePSM(m, audio_.has_value(), video_.has_value());
  return {};
}

}  // namespace plugins::ps::mpegps
