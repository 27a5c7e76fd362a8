/*
 * Prepares one key unit, the inter units and one ADTS frame in the constructor, then replays them
 * from Next on a 90 kHz clock: every 25th call, starting with the first, writes the key unit, and
 * audio follows until its timestamp has caught up with the video's.
 */
#include "bench_stream.h"
#include "bench_util.h"

#include <cstring>

namespace bench {

Camera::Camera(size_t au_bytes, size_t copies) {
  std::vector<uint8_t> key;
  AppendNal(key, kSPS);
  AppendNal(key, kPPS);
  size_t left = au_bytes > key.size() + 4 ? au_bytes - key.size() - 4 : 16;
  AppendNal(key, Slice(0x65, left));
  key_ = util::Buffer::CopyOf(key);
  std::vector<uint8_t> inter;
  AppendNal(inter, Slice(0x41, au_bytes - 4));
  for (size_t i = 0; i < copies; ++i) inter_.push_back(util::Buffer::CopyOf(inter));
  size_t alen = 7 + 300;
  // The ADTS frame length is spread over three bytes: 307 gives 0x80, 0x26 and 0x7f.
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
