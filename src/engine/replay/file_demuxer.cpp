#include "engine/replay/file_demuxer.h"

#include "engine/util/io.h"

#include <dlfcn.h>

#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace engine::replay {

namespace {

// libav is loaded at the first open of a file, not linked: its dependency tree (every codec,
// TLS, fonts, ...) cost each process some 20 MB of resident memory from the start, replay or not.
#define CD_AV_FUNCTIONS(X)                                                                                     \
  X(avutil, av_strerror) X(avutil, av_rescale_q) X(avutil, av_dict_set) X(avutil, av_dict_free)                \
  X(avutil, av_log_set_level) X(avcodec, av_packet_alloc) X(avcodec, av_packet_free) X(avcodec, av_packet_unref) \
  X(avcodec, av_packet_move_ref) X(avcodec, av_bsf_get_by_name) X(avcodec, av_bsf_alloc) X(avcodec, av_bsf_init) \
  X(avcodec, av_bsf_free) X(avcodec, av_bsf_send_packet) X(avcodec, av_bsf_receive_packet)                       \
  X(avcodec, avcodec_parameters_copy) X(avcodec, avcodec_get_name) X(avformat, av_find_input_format)            \
  X(avformat, avformat_open_input) X(avformat, avformat_find_stream_info) X(avformat, av_read_frame)            \
  X(avformat, avformat_close_input)

struct AV {
#define CD_AV_POINTER(lib, fn) decltype(&::fn) fn = nullptr;
  CD_AV_FUNCTIONS(CD_AV_POINTER)
#undef CD_AV_POINTER
};

#define CD_STR2(x) #x
#define CD_STR(x) CD_STR2(x)

// The loaded functions, or why they could not be loaded; the same answer for the whole process.
struct Loaded {
  AV av;
  std::string error;
};

Loaded LoadOnce() {
  Loaded l;
  // The major versions of the headers built against: their ABI.
  void* avutil = dlopen("libavutil.so." CD_STR(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  void* avcodec = avutil ? dlopen("libavcodec.so." CD_STR(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL) : nullptr;
  void* avformat = avcodec ? dlopen("libavformat.so." CD_STR(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!avformat) {
    const char* why = dlerror();
    l.error = std::string("file replay needs libavformat: ") + (why ? why : "not found");
    return l;
  }
#define CD_AV_LOAD(lib, fn)                                                  \
  l.av.fn = reinterpret_cast<decltype(&::fn)>(dlsym(lib, #fn));              \
  if (!l.av.fn) {                                                            \
    l.error = "file replay needs libavformat: no " #fn " in lib" #lib;       \
    return l;                                                                \
  }
  CD_AV_FUNCTIONS(CD_AV_LOAD)
#undef CD_AV_LOAD
  // Failures come back as values; the library's own lines would land in the crash log.
  l.av.av_log_set_level(AV_LOG_QUIET);
  return l;
}

util::Result<const AV*> LoadAV() {
  static const Loaded loaded = LoadOnce();
  if (!loaded.error.empty()) return util::Error(loaded.error);
  return &loaded.av;
}

util::Error AVError(const AV& av, int rc, const std::string& what) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(rc, text, sizeof text);
  return util::Error(what + ": " + text);
}

std::optional<Codec> CodecOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return Codec::H264;
    case AV_CODEC_ID_HEVC: return Codec::H265;
    case AV_CODEC_ID_AAC: return Codec::AAC;
    case AV_CODEC_ID_PCM_ALAW: return Codec::PCMA;
    case AV_CODEC_ID_PCM_MULAW: return Codec::PCMU;
    case AV_CODEC_ID_OPUS: return Codec::Opus;
    default: return std::nullopt;
  }
}

}  // namespace

struct FileDemuxer::Impl {
  explicit Impl(const AV& a) : av(a), pkt(av.av_packet_alloc()) {}
  const AV& av;
  int64_t To90k(int64_t t, AVRational tb) const { return av.av_rescale_q(t, tb, AVRational{1, 90000}); }
  // Where a carried stream goes.
  struct Lane {
    int index = -1;
    AVRational time_base{1, 90000};
    AVBSFContext* bsf = nullptr;  // length-prefixed video (avcC/hvcC) to Annex B
    int64_t last_dts = 0;
  };

  std::string path;
  Container container;
  AVFormatContext* fmt = nullptr;
  AVPacket* pkt;
  Lane video, audio;
  // Packets read ahead, per lane in file order: containers may store a second of one stream
  // before the same second of the other (fragmented MP4 does), a live source never does.
  struct Queued {
    AVPacket* pkt;
    MediaPacket meta;
  };
  std::deque<Queued> ahead[2];  // video, audio
  AVPacket* current = nullptr;  // the packet handed out last
  util::Error ended;            // why reading stopped (ErrEOF at the end)

  ~Impl() {
    Close();
    av.av_packet_free(&pkt);
  }
  void Close() {
    for (auto& q : ahead) {
      for (auto& e : q) av.av_packet_free(&e.pkt);
      q.clear();
    }
    av.av_packet_free(&current);
    ended = {};
    av.av_bsf_free(&video.bsf);
    av.avformat_close_input(&fmt);
    video = Lane{};
    audio = Lane{};
  }
  // Reads the next packet of a carried stream into its queue; false once reading stopped.
  bool ReadAhead();

  util::Error Open(std::optional<StreamInfo>& v, std::optional<StreamInfo>& a, std::vector<std::string>& skipped) {
    const AVInputFormat* in = av.av_find_input_format(container == Container::TS ? "mpegts" : "mp4");
    AVDictionary* opts = nullptr;
    // The name is a local file and nothing else: no protocol prefix, no nested opens.
    av.av_dict_set(&opts, "protocol_whitelist", "file", 0);
    int rc = av.avformat_open_input(&fmt, ("file:" + path).c_str(), in, &opts);
    av.av_dict_free(&opts);
    if (rc < 0) return AVError(av, rc, "open " + path);
    rc = av.avformat_find_stream_info(fmt, nullptr);
    if (rc < 0) return AVError(av, rc, "read " + path);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      const AVStream* st = fmt->streams[i];
      const AVCodecParameters* par = st->codecpar;
      const bool is_video = par->codec_type == AVMEDIA_TYPE_VIDEO;
      if (!is_video && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      Lane& lane = is_video ? video : audio;
      auto codec = CodecOf(par->codec_id);
      if (!codec || lane.index >= 0 || is_video != (*codec == Codec::H264 || *codec == Codec::H265)) {
        skipped.push_back(av.avcodec_get_name(par->codec_id));
        continue;
      }
      lane.index = int(i);
      lane.time_base = st->time_base;
      StreamInfo info{*codec, {}, par->sample_rate, par->ch_layout.nb_channels};
      if (par->extradata_size > 0) info.extradata.assign(par->extradata, par->extradata + par->extradata_size);
      if (is_video && !info.extradata.empty() && info.extradata[0] == 1) {
        if (auto err = OpenBSF(lane, st, *codec)) return err;
      }
      (is_video ? v : a) = std::move(info);
    }
    return {};
  }

  util::Error OpenBSF(Lane& lane, const AVStream* st, Codec c) {
    const AVBitStreamFilter* f = av.av_bsf_get_by_name(c == Codec::H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
    if (!f) return util::Error("no Annex B filter");
    int rc = av.av_bsf_alloc(f, &lane.bsf);
    if (rc >= 0) rc = av.avcodec_parameters_copy(lane.bsf->par_in, st->codecpar);
    if (rc >= 0) {
      lane.bsf->time_base_in = st->time_base;
      rc = av.av_bsf_init(lane.bsf);
    }
    return rc < 0 ? AVError(av, rc, "annex b filter") : util::Error();
  }
};

FileDemuxer::FileDemuxer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileDemuxer::~FileDemuxer() = default;

util::Result<std::unique_ptr<FileDemuxer>> FileDemuxer::Open(const std::string& path, Container c) {
  auto av = LoadAV();
  if (!av) return av.error();
  auto impl = std::make_unique<Impl>(**av);
  impl->path = path;
  impl->container = c;
  std::unique_ptr<FileDemuxer> d(new FileDemuxer(std::move(impl)));
  if (auto err = d->impl_->Open(d->video_, d->audio_, d->skipped_)) return err;
  if (!d->video_ && !d->audio_) return util::Error("no supported stream in " + path);
  return d;
}

util::Error FileDemuxer::Rewind() {
  impl_->Close();
  std::optional<StreamInfo> v, a;
  std::vector<std::string> skipped;
  return impl_->Open(v, a, skipped);
}

bool FileDemuxer::Impl::ReadAhead() {
  while (!ended) {
    av.av_packet_unref(pkt);
    const int rc = av.av_read_frame(fmt, pkt);
    if (rc == AVERROR_EOF) {
      ended = util::ErrEOF;
      break;
    }
    if (rc < 0) {
      ended = AVError(av, rc, "read " + path);
      break;
    }
    Lane* lane = pkt->stream_index == video.index ? &video : pkt->stream_index == audio.index ? &audio : nullptr;
    if (!lane || pkt->size <= 0) continue;
    if (lane->bsf) {
      if (int e = av.av_bsf_send_packet(lane->bsf, pkt); e < 0) {
        ended = AVError(av, e, "annex b filter");
        break;
      }
      if (av.av_bsf_receive_packet(lane->bsf, pkt) < 0) continue;
    }
    int64_t dts = pkt->dts, pts = pkt->pts;
    if (dts == AV_NOPTS_VALUE) dts = pts;
    if (pts == AV_NOPTS_VALUE) pts = dts;
    MediaPacket out;
    out.video = lane == &video;
    if (dts == AV_NOPTS_VALUE) {
      out.dts = out.pts = lane->last_dts;
    } else {
      out.dts = To90k(dts, lane->time_base);
      out.pts = To90k(pts, lane->time_base);
    }
    lane->last_dts = out.dts;
    out.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    AVPacket* kept = av.av_packet_alloc();
    av.av_packet_move_ref(kept, pkt);
    out.data = {kept->data, size_t(kept->size)};
    ahead[out.video ? 0 : 1].push_back({kept, out});
    return true;
  }
  return false;
}

util::Result<MediaPacket> FileDemuxer::Next() {
  Impl& m = *impl_;
  m.av.av_packet_free(&m.current);
  // Enough read ahead to know which stream comes first, within a bound for a stream that stops.
  constexpr size_t kMaxAhead = 4096;
  auto waiting = [&] {
    if (m.ahead[0].size() + m.ahead[1].size() >= kMaxAhead) return false;
    return (m.video.index >= 0 && m.ahead[0].empty()) || (m.audio.index >= 0 && m.ahead[1].empty());
  };
  while (waiting() && m.ReadAhead()) {
  }
  if (m.ahead[0].empty() && m.ahead[1].empty()) return m.ended ? m.ended : util::ErrEOF;
  int lane = m.ahead[0].empty() ? 1 : 0;
  if (!m.ahead[0].empty() && !m.ahead[1].empty() && m.ahead[1].front().meta.dts < m.ahead[0].front().meta.dts) lane = 1;
  Impl::Queued q = m.ahead[lane].front();
  m.ahead[lane].pop_front();
  m.current = q.pkt;
  return q.meta;
}

}  // namespace engine::replay
