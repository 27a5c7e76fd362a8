/*
 * Translates in both directions between media descriptions and engine tracks. OfferOf picks the
 * video or audio branch by the track's dynamic type and fills in payload type, rtpmap and fmtp
 * from what the track knows. TrackOf goes the other way: it creates a track in the publisher and
 * feeds it the parameter sets or AAC config from the fmtp values, before packets reach it through
 * WriteRTPPacket. Absent or undecodable H264 and H265 sets are tolerated on both sides, while AAC
 * without a usable config is refused.
 */
#include "plugins/rtsp/track_sdp.h"

#include "engine/codec/codec.h"
#include "engine/track/audio.h"
#include "engine/track/video.h"

#include <charconv>

namespace plugins::rtsp {

namespace codec = engine::codec;
namespace track = engine::track;

namespace {

// Gives nullptr for an index past the end as well as for an empty entry, so callers need one test
// for a set that has not arrived.
const std::vector<uint8_t>* Set(const engine::common::ParamaterSets& s, size_t i) {
  return i < s.Sets.size() && !s.Sets[i].empty() ? &s.Sets[i] : nullptr;
}

std::optional<MediaOffer> VideoOffer(track::Video& v, std::string control) {
  MediaOffer o;
  o.kind = "video";
  // 0 means the track has no payload type yet; 96 is the first number of the dynamic range.
  o.payloadType = v.PayloadType ? v.PayloadType : 96;
  o.control = std::move(control);
  auto sets = v.GetParamaterSets();
  if (v.CodecID == codec::CodecID_H264) {
    o.rtpmap = "H264/90000";
    o.fmtp = "packetization-mode=1";
    // RFC 6184 8.1
    if (sets) {
      auto* sps = Set(*sets, 0);
      auto* pps = Set(*sets, 1);
      // Byte 0 of the SPS is its NAL header; the next three are profile, constraint flags and
      // level. An SPS starting 67 42 00 1F therefore yields the bytes 42 00 1F. The size check
      // keeps subspan within the data.
      if (sps && sps->size() >= 4) o.fmtp += ";profile-level-id=" + Hex(std::span(*sps).subspan(1, 3));
      if (sps && pps) o.fmtp += ";sprop-parameter-sets=" + Base64(*sps) + "," + Base64(*pps);
    }
    return o;
  }
  if (v.CodecID == codec::CodecID_H265) {
    o.rtpmap = "H265/90000";
    // RFC 7798 7.1
    std::string f;
    if (sets) {
      // The order must match the track's sets for H265: VPS at 0, SPS at 1, PPS at 2.
      const char* names[] = {"sprop-vps=", "sprop-sps=", "sprop-pps="};
      for (size_t i = 0; i < 3; ++i) {
        // A missing set is skipped and the semicolon depends on what is already written, so SPS
        // and PPS alone give "sprop-sps=...;sprop-pps=..." with no leading separator.
        if (auto* s = Set(*sets, i)) f += std::string(f.empty() ? "" : ";") + names[i] + Base64(*s);
      }
    }
    o.fmtp = f;
    return o;
  }
  return std::nullopt;
}

std::optional<MediaOffer> AudioOffer(track::Audio& a, std::string control) {
  MediaOffer o;
  o.kind = "audio";
  o.payloadType = a.PayloadType;
  o.control = std::move(control);
  int channels = a.Channels ? a.Channels : 1;
  switch (a.CodecID) {
    case codec::CodecID_AAC: {
      auto head = a.GetSequenceHead();
      // The head is two tag bytes followed by the AudioSpecificConfig, so 4 is the least that
      // leaves a two-byte config. Without it or a sample rate a player could not set up its
      // decoder, and the track is not offered.
      if (!head || head->size() < 4 || a.SampleRate == 0) return std::nullopt;
      o.payloadType = a.PayloadType ? a.PayloadType : 97;
      o.rtpmap = "MPEG4-GENERIC/" + std::to_string(a.SampleRate) + "/" + std::to_string(channels);
      // RFC 3640 3.3.6, with the AU header widths the track packetises with.
      o.fmtp = "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=" +
               Hex(std::span(*head).subspan(2));
      return o;
    }
    case codec::CodecID_PCMA:
      // PCMA and PCMU have static payload types, 8 and 0, which replace whatever the track
      // carries.
      o.payloadType = 8;
      o.rtpmap = "PCMA/8000/1";
      return o;
    case codec::CodecID_PCMU:
      o.payloadType = 0;
      o.rtpmap = "PCMU/8000/1";
      return o;
    case codec::CodecID_OPUS:
      o.payloadType = a.PayloadType ? a.PayloadType : 111;
      // The Opus mapping is fixed at 48000/2 by its RTP format, whatever the track's real rate and
      // channel count.
      o.rtpmap = "opus/48000/2";
      return o;
    default:
      return std::nullopt;
  }
}

// Absent and undecodable values both come back empty, which the caller treats as no set.
std::vector<uint8_t> Sprop(const SDPMedia& m, const std::string& key) {
  auto it = m.fmtp.find(key);
  if (it == m.fmtp.end()) return {};
  auto b = FromBase64(it->second);
  return b ? *b : std::vector<uint8_t>{};
}

// Accepts bit widths from 0 to 32. A missing, non-numeric or out-of-range value, such as 40, gives
// def.
int FmtpInt(const SDPMedia& m, const std::string& key, int def) {
  auto it = m.fmtp.find(key);
  if (it == m.fmtp.end()) return def;
  int v = 0;
  auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  return ec == std::errc() && v >= 0 && v <= 32 ? v : def;
}

}  // namespace

std::optional<MediaOffer> OfferOf(track::Media& t, std::string control) {
  if (auto* v = dynamic_cast<track::Video*>(&t)) return VideoOffer(*v, std::move(control));
  if (auto* a = dynamic_cast<track::Audio*>(&t)) return AudioOffer(*a, std::move(control));
  return std::nullopt;
}

std::shared_ptr<track::Media> TrackOf(engine::Publisher& pub, const SDPMedia& m) {
  if (m.kind == "video" && m.encoding == "H264") {
    auto v = pub.CreateVideoTrack(codec::CodecID_H264);
    // "sprop-parameter-sets": SPS and PPS, base64, comma-separated (RFC 6184 8.1).
    if (auto it = m.fmtp.find("sprop-parameter-sets"); it != m.fmtp.end()) {
      std::string_view sets = it->second;
      while (!sets.empty()) {
        auto comma = sets.find(',');
        // When no comma is left, substr(0, npos) takes the whole rest. A piece that fails to
        // decode is skipped and the ones after it are still written.
        if (auto b = FromBase64(sets.substr(0, comma)); b && !b->empty()) v->WriteSliceBytes(util::Buffer::CopyOf(*b));
        sets = comma == std::string_view::npos ? std::string_view() : sets.substr(comma + 1);
      }
    }
    return v;
  }
  if (m.kind == "video" && (m.encoding == "H265" || m.encoding == "HEVC")) {
    auto v = pub.CreateVideoTrack(codec::CodecID_H265);
    for (auto key : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
      auto b = Sprop(m, key);
      if (!b.empty()) v->WriteSliceBytes(util::Buffer::CopyOf(b));
    }
    return v;
  }
  if (m.kind != "audio") return nullptr;
  if (m.encoding == "MPEG4-GENERIC") {
    auto it = m.fmtp.find("config");
    // The config is checked before the track is created, so a refused medium leaves no track
    // behind in the publisher.
    if (it == m.fmtp.end()) return nullptr;
    auto cfg = FromHex(it->second);
    if (!cfg || cfg->size() < 2) return nullptr;
    auto a = pub.CreateAudioTrack(codec::CodecID_AAC);
    // A width of 0 passes FmtpInt, but the AU size field needs at least one bit; the two index
    // fields may be absent and stay 0.
    a->SizeLength = std::max(1, FmtpInt(m, "sizelength", 13));
    a->IndexLength = FmtpInt(m, "indexlength", 3);
    a->IndexDeltaLength = FmtpInt(m, "indexdeltalength", 3);
    // Puts the two tag bytes in front of the config, the same layout AudioOffer strips again with
    // subspan(2). A config of 12 10 becomes AF 00 12 10.
    std::vector<uint8_t> head{0xAF, 0x00};
    head.insert(head.end(), cfg->begin(), cfg->end());
    a->WriteSequenceHead(util::Buffer::CopyOf(head));
    return a;
  }
  if (m.encoding == "PCMA") return pub.CreateAudioTrack(codec::CodecID_PCMA);
  if (m.encoding == "PCMU") return pub.CreateAudioTrack(codec::CodecID_PCMU);
  if (m.encoding == "OPUS") return pub.CreateAudioTrack(codec::CodecID_OPUS);
  return nullptr;
}

void WriteRTPPacket(track::Media& t, util::Buffer packet) {
  auto* item = t.GetRTPFromPool();
  // Unmarshal returns true on failure. The item came from the track's pool, so it is cleared and
  // handed back there instead of being written.
  if (item->Value.Unmarshal(std::move(packet))) {
    item->Value.Clear();
    item->Recycle();
    return;
  }
  t.WriteRTP(item);
}

}  // namespace plugins::rtsp
