#include "bench_stream.h"

#include <cstring>

namespace bench {

namespace {
// libx264 320x240 parameter sets (ffmpeg 5.1).
const uint8_t kSPS[] = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x41, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
                        0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0x99, 0x60};
const uint8_t kPPS[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal.begin(), nal.end());
}
// Slice data with the statistics of coded video: any byte value, but no start code inside.
std::vector<uint8_t> Slice(uint8_t header, size_t n) {
  std::vector<uint8_t> s(n);
  s[0] = header;
  uint32_t x = 2463534242u;
  for (size_t i = 1; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = uint8_t(x);
    if (i >= 2 && s[i - 1] == 0 && s[i - 2] == 0 && s[i] <= 3) s[i] = 0x80;
  }
  return s;
}
}  // namespace

Camera::Camera(size_t au_bytes, size_t copies) {
  std::vector<uint8_t> key;
  Append(key, kSPS);
  Append(key, kPPS);
  size_t left = au_bytes > key.size() + 4 ? au_bytes - key.size() - 4 : 16;
  Append(key, Slice(0x65, left));
  key_ = util::Buffer::CopyOf(key);
  std::vector<uint8_t> inter;
  Append(inter, Slice(0x41, au_bytes - 4));
  for (size_t i = 0; i < copies; ++i) inter_.push_back(util::Buffer::CopyOf(inter));
  size_t alen = 7 + 300;
  adts_ = {0xff, 0xf1, 0x50, uint8_t(0x80 | (alen >> 11)), uint8_t(alen >> 3), uint8_t((alen & 7) << 5 | 0x1f), 0xfc};
  adts_.resize(alen, 0x21);
  audio = track::NewAAC(pub_);
  pub_->audio = audio.get();
  video = track::NewH264(pub_);
}

void Camera::Next(bool with_audio) {
  video->WriteAnnexB(pts_, pts_, frames % 25 == 0 ? key_ : inter_[frames % inter_.size()]);
  pts_ += 3600;
  if (with_audio) {
    // 44.1 kHz AAC: about 1.7 frames per video frame at 25 fps.
    while (apts_ < pts_) {
      util::Buffer a = pool_.Get(adts_.size());
      std::memcpy(a.data(), adts_.data(), adts_.size());
      audio->WriteADTS(apts_, std::move(a));
      apts_ += 1024 * 90000 / 44100;
    }
  }
  ++frames;
}

}  // namespace bench
