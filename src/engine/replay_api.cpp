// The engine's replay API: MP4, MPEG-TS and RTP dump files from the replay directory published
// as live streams.
#include "engine/engine.h"
#include "engine/engine_state.h"
#include "engine/file_replay.h"
#include "engine/http/reply.h"
#include "engine/plugin_ops.h"
#include "engine/replay/replay_path.h"
#include "engine/rtp_dump_replay.h"
#include "engine/util/task.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace engine {

namespace {

// The stream path (or its default) and the file the request names, checked against the replay
// directory; nullopt once the refusal is answered.
std::optional<std::pair<std::string, std::string>> ReplayTarget(http::ResponseWriter& w, http::Request& r,
                                                                const char* defaultPath) {
  std::string streamPath = r.Query("streamPath");
  if (streamPath.empty()) streamPath = defaultPath;
  const std::string dump = r.Query("dump");
  if (dump.empty()) {
    http::ReturnError(4001, "no dump", w, r);
    return std::nullopt;
  }
  auto path = replay::ReplayPath(config::Snapshot(EngineConfig().ReplayDir), dump);
  if (!path) {
    http::ReturnError(path.error().Is(replay::ErrReplayFileMissing) ? 4040 : 4001, path.error().text(), w, r);
    return std::nullopt;
  }
  return std::pair{streamPath, *path};
}

template <class P>
asio::awaitable<void> RunReplay(std::shared_ptr<P> pub) {
  co_await pub->Run();
}

// Admits pub as the publisher of streamPath and starts its replay on a task of its own.
template <class P>
asio::awaitable<void> StartReplay(http::ResponseWriter& w, http::Request& r, std::string streamPath,
                                  std::shared_ptr<P> pub) {
  if (util::Error err = co_await Publish(EnginePlugin(), streamPath, pub)) {
    http::ReturnError(5000, err.text(), w, r);
    co_return;
  }
  // Like a pull, the replay ends with its publisher's context, a child of the engine's.
  util::SpawnDetached(state::Executor(), RunReplay(std::move(pub)), "replay " + streamPath);
  http::ReturnError(0, "ok", w, r);
}

asio::awaitable<void> ReplayFile(http::ResponseWriter& w, http::Request& r, replay::Container c,
                                 const char* defaultPath) {
  auto target = ReplayTarget(w, r, defaultPath);
  if (!target) co_return;
  auto file = replay::FileDemuxer::Open(target->second, c);
  if (!file) {
    http::ReturnError(4001, file.error().text(), w, r);
    co_return;
  }
  const std::string loop = r.Query("loop");
  auto pub = std::make_shared<FileReplayPublisher>(std::move(*file), loop == "1" || loop == "true");
  co_await StartReplay(w, r, target->first, std::move(pub));
}

bool ParsePayload(const std::string& text, int& out) {
  if (text.empty()) return true;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 127) return false;
  out = v;
  return true;
}

}  // namespace

asio::awaitable<void> GlobalConfig::API_replay_ts(http::ResponseWriter& w, http::Request& r) {
  co_await ReplayFile(w, r, replay::Container::TS, "dump/ts");
}

asio::awaitable<void> GlobalConfig::API_replay_mp4(http::ResponseWriter& w, http::Request& r) {
  co_await ReplayFile(w, r, replay::Container::MP4, "dump/mp4");
}

asio::awaitable<void> GlobalConfig::API_replay_rtpdump(http::ResponseWriter& w, http::Request& r) {
  RTPDumpOptions o;
  if (std::string v = r.Query("vcodec"); !v.empty()) o.vcodec = v;
  o.acodec = r.Query("acodec");
  if (!ParsePayload(r.Query("vpayload"), o.vpayload) || !ParsePayload(r.Query("apayload"), o.apayload)) {
    http::ReturnError(4001, "payload type must be 0 to 127", w, r);
    co_return;
  }
  if (!DumpVideoCodec(o.vcodec) || (!o.acodec.empty() && !DumpAudioCodec(o.acodec))) {
    http::ReturnError(4001, "codec not supported", w, r);
    co_return;
  }
  auto target = ReplayTarget(w, r, "dump/rtsp");
  if (!target) co_return;
  std::FILE* f = std::fopen(target->second.c_str(), "rb");
  if (!f) {
    http::ReturnError(4040, "open " + r.Query("dump") + ": " + std::strerror(errno), w, r);
    co_return;
  }
  co_await StartReplay(w, r, target->first, std::make_shared<RTPDumpPublisher>(f, std::move(o)));
}

}  // namespace engine
