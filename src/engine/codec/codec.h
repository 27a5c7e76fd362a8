#pragma once
// Codec identifiers and constants of the FLV format shared by tracks, publishers and subscribers.
#include "engine/util/error.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace engine::codec {

// FLV video codec ids (VideoCodecID) and audio sound formats (AudioCodecID).
inline constexpr uint8_t CodecID_H264 = 7;
inline constexpr uint8_t CodecID_H265 = 12;
inline constexpr uint8_t CodecID_AV1 = 13;
inline constexpr uint8_t CodecID_PCMA = 7;
inline constexpr uint8_t CodecID_PCMU = 8;
inline constexpr uint8_t CodecID_AAC = 10;
inline constexpr uint8_t CodecID_OPUS = 12;

// "h264", "h265", "av1"; "unknow" for anything else.
std::string_view VideoCodecName(uint8_t id);
// "pcma", "pcmu", "aac", "opus"; "unknow" for anything else.
std::string_view AudioCodecName(uint8_t id);
// "aac" 10, "pcma" 7, "pcmu" 8; 0 for others.
uint8_t Codec2SoundFormat(std::string_view codec);

inline constexpr std::array<uint8_t, 3> NALU_Delimiter1 = {0, 0, 1};
inline constexpr std::array<uint8_t, 4> NALU_Delimiter2 = {0, 0, 0, 1};
// FLV signature, version 1, audio and video, header size 9, first previous-tag size 0.
inline constexpr std::array<uint8_t, 13> FLVHeader = {0x46, 0x4c, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0};
// A default AVC sequence-header prefix: key frame + AVC, packet type 0, composition time 0,
// configuration version 1, Baseline 0x42, level 0x1E, length size 4.
inline constexpr std::array<uint8_t, 10> RTMP_AVC_HEAD = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00, 0x1E, 0xFF};
inline constexpr std::array<uint8_t, 4> FourCC_H265_32 = {'h', 'v', 'c', '1'};
inline constexpr std::array<uint8_t, 4> FourCC_AV1_32 = {'a', 'v', '0', '1'};

// ISO/IEC 14496-3 sampling frequencies by index.
inline constexpr std::array<uint32_t, 13> SamplingFrequencies = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                                  22050, 16000, 12000, 11025, 8000,  7350};

// FLV audio and video tag header fields (FLV 10.1 E.4.2, E.4.3).
uint32_t SoundRate(uint8_t v);           // 0 → 5,500 ... 3 → 44,000
std::string_view SoundSize(uint8_t v);   // "8Bit", "16Bit"
std::string_view SoundType(uint8_t v);   // "Mono", "Stereo"
std::string_view FrameType(uint8_t v);   // 1 "keyframe (for AVC, a seekable frame)" ...

inline constexpr uint8_t FLV_TAG_TYPE_AUDIO = 0x08;
inline constexpr uint8_t FLV_TAG_TYPE_VIDEO = 0x09;
inline constexpr uint8_t FLV_TAG_TYPE_SCRIPT = 0x12;

// Enhanced FLV video packet types (extended header, bit 7 of the first byte).
inline constexpr uint8_t PacketTypeSequenceStart = 0;
inline constexpr uint8_t PacketTypeCodedFrames = 1;
inline constexpr uint8_t PacketTypeSequenceEnd = 2;
inline constexpr uint8_t PacketTypeCodedFramesX = 3;

extern const util::Error ErrDecconfInvalid;       // "decode error"
extern const util::Error ErrHevc;                 // "hevc parse config error"
extern const util::Error ErrInvalidMarker;        // AV1 record
extern const util::Error ErrInvalidVersion;       // AV1 record
extern const util::Error ErrNonZeroReservedBits;  // AV1 record
extern const util::Error ErrNotEnoughLen;         // "not enough len"
extern const util::Error ErrReservedField;        // "Reserved field."
extern const util::Error ErrSPSInvalid;           // "invalid sps"

}  // namespace engine::codec
