#pragma once
// Which engine track a program stream's elementary stream becomes, from the stream type byte of its
// map entry (ISO 13818-1 Table 2-34, plus the GB/T 28181 G.711 types) and, where devices are known to
// mislabel, from the frame itself. Pure functions for the PS publisher.
#include <cstdint>
#include <optional>
#include <span>

namespace plugins::ps {

// Engine codec IDs (FLV numbering).
inline constexpr uint8_t kCodecIDH264 = 7;
inline constexpr uint8_t kCodecIDH265 = 12;
inline constexpr uint8_t kCodecIDAAC = 10;
inline constexpr uint8_t kCodecIDPCMA = 7;
inline constexpr uint8_t kCodecIDPCMU = 8;

inline constexpr uint8_t kStreamTypeH264 = 0x1B;
inline constexpr uint8_t kStreamTypeH265 = 0x24;
inline constexpr uint8_t kStreamTypeAAC = 0x0F;
inline constexpr uint8_t kStreamTypeG711A = 0x90;
inline constexpr uint8_t kStreamTypeG711U = 0x91;

struct VideoTrackChoice {
  uint8_t codec_id;  // kCodecIDH264 or kCodecIDH265
  // The type was not 0x1B or 0x24, so the codec was guessed from the NAL type of frame byte 4 (after
  // a 4-byte start code): 1 and 5 to 9 are H.264 slice/SEI/SPS/PPS/AUD types. A guess of H.265 is
  // logged as "maybe h265" with the field "type" set to nal_type.
  bool sniffed;
  uint8_t nal_type;
  // Listed type: whether the frame carried parameter sets that tell the codec, and whether they
  // contradict the type (the codec then follows the data).
  bool confirmed = false;
  bool disagrees = false;
};

// The codec the parameter sets in an Annex B frame belong to, told apart by their NAL header forms
// (H.264: 1 byte, SPS type 7, ISO 14496-10 7.3.1; H.265: 2 bytes, VPS/SPS/PPS types 32-34 on layer 0,
// ITU-T H.265 7.3.1.2); nullopt when the frame has none.
std::optional<uint8_t> SniffVideoCodec(std::span<const uint8_t> annexb);

// Whether frame starts with an ADTS header (ISO 14496-3 1.A.3.2: sync word, layer 0, a valid sampling
// index and a frame length the frame can hold).
bool LooksADTS(std::span<const uint8_t> frame);

// The video track to create for the first frame of a stream. nullopt when the type is not listed
// and the frame is too short (under 5 bytes) to sniff: drop the frame and create no track.
std::optional<VideoTrackChoice> ChooseVideoTrack(uint8_t stream_type, std::span<const uint8_t> frame);

enum class AudioFraming : uint8_t {
  kADTS,  // write with the track's ADTS operation
  kRaw,   // write the bytes as they are
};

struct AudioTrackChoice {
  enum class Action : uint8_t {
    kCreate,       // create the track with codec_id
    kDrop,         // type 0 without an ADTS sync word: drop the frame, no track yet
    kUnsupported,  // log "audio type not supported yet" with "type"; no track
  };
  Action action;
  uint8_t codec_id;
  AudioFraming framing;
  // Whether the frame that made the track is written to it (G.711 tracks start with the next one).
  bool write_first;
  bool disagrees = false;  // the frame contradicts the type: the codec follows the data
};

// The audio track to create for a frame of a stream that has none yet. Type 0 is taken as AAC when
// the frame starts with the ADTS sync word (0xFFF). Devices mislabel: G.711 types carrying ADTS are
// AAC, and AAC without ADTS is taken as G.711 A-law (the GB/T 28181 default audio).
AudioTrackChoice ChooseAudioTrack(uint8_t stream_type, std::span<const uint8_t> frame);

}  // namespace plugins::ps
