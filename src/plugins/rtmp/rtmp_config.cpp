/*
 * Serves RTMP clients and starts outgoing pulls and pushes when engine events ask for them.
 * ServeTCP builds a Session in its own coroutine frame and awaits Run, which does the handshake
 * and then handles one message at a time. Commands decide the role: Publish sets pub_, which then
 * receives the media messages, while Play sets player_ and spawns a task that writes frames as Run
 * goes on reading. Both directions share conn_ and sock_, so the end of one has to wake the other.
 * Run therefore owns the teardown, and waits for the spawned tasks before the Session is
 * destroyed.
 */
#include "plugins/rtmp/rtmp_config.h"

#include "engine/config/tcp.h"
#include "engine/engine_state.h"
#include "engine/plugin_ops.h"
#include "engine/stream.h"
#include "plugins/rtmp/play.h"

#include <mutex>
#include <shared_mutex>

namespace plugins::rtmp {

namespace log = engine::log;

// The function-local static is built on the first call and is the one instance that
// InstallRTMPPlugin registers.
RTMPConfig& Config() {
  static RTMPConfig c;
  return c;
}

// The lookup comes first, so a second call returns the installed plugin and does not register
// Config() again.
engine::Plugin* InstallRTMPPlugin() {
  if (auto* p = engine::FindPlugin("RTMP")) return p;
  return engine::InstallPlugin(Config(), {.name = "", .defaultYaml = "tcp:\n  listenaddr: :1935\n"});
}

namespace server_detail {

engine::Plugin* Self() { return engine::FindPlugin("RTMP"); }

// The queue limit is raised to at least 65536 bytes while still an int: 0 or -1 gives 65536, and
// 2097152 stays as it is. Casting a negative value first would turn it into a huge size_t.
flv::SenderOptions SenderOf(const RTMPConfig& c) {
  flv::SenderOptions o;
  o.maxQueue = size_t(std::max(c.MaxQueue, 64 * 1024));
  o.dropAfter = c.DropTimeout;
  return o;
}

void StartPull(engine::Plugin& p, const std::string& path, const std::string& url) {
  engine::Pull(p, path, url, std::make_shared<RTMPPuller>(), 0, engine::state::Executor());
}

class RTMPPublisher : public engine::Publisher {};

// One accepted connection: commands until it publishes or plays, then media until either side ends.
class Session {
 public:
  // sock is copied, not moved, because conn_ needs it too. The logger reads the member remote_,
  // since the parameter has been moved from by then.
  Session(engine::Plugin& p, std::shared_ptr<tcp::socket> sock, std::string remote, ConnOptions o)
      : plugin_(p), sock_(sock), remote_(std::move(remote)), conn_(sock, o, tasks_),
        log_(p.Logger.With({log::Str("remote", remote_)})) {}

  asio::awaitable<void> Run() {
    util::Error why = co_await conn_.AcceptHandshake();
    // An error ends the loop with its text as the reason; done_ ends it without one, which is
    // logged as "end".
    while (!why && !done_) {
      auto m = co_await conn_.Read();
      if (!m) {
        why = m.error();
        break;
      }
      why = co_await Handle(*m);
    }
    log::Fields reason{log::Str("reason", why ? why.text() : "end")};
    log_.Debug("rtmp connection ends", reason);
    // At most one of the two is set, and only after the engine accepted it, so a refused publish
    // or play is not stopped here.
    if (pub_) pub_->Stop(reason);
    if (player_) player_->Stop(reason);
    (void)conn_.Uncork();
    conn_.Close();
    // The play task holds a reference to conn_, a member of this Session, so Run must not return
    // before that task has finished. The player is stopped and the connection closed first, so
    // that the wait is not for a playback still going on.
    co_await tasks_.Wait();
  }

 private:
  asio::awaitable<util::Error> Handle(Message& m) {
    switch (m.type) {
      case kAudio:
      case kVideo:
        // Media that arrives before a publish was accepted, or with an empty body, is dropped
        // without ending the connection.
        if (pub_ && m.body.Len() > 0) {
          util::BLL b;
          b.Push(std::move(m.body));
          if (m.type == kVideo) pub_->WriteAVCCVideo(m.timestamp, std::move(b), &conn_.Pool());
          else pub_->WriteAVCCAudio(m.timestamp, std::move(b), &conn_.Pool());
        }
        co_return util::Error();
      case kCommandAMF0:
      case kCommandAMF3: {
        // A command that cannot be parsed returns its error to Run, which ends the connection.
        auto c = ParseCommand(m);
        if (!c) co_return c.error();
        co_return co_await OnCommand(*c);
      }
      default:
        co_return util::Error();  // metadata and shared objects are not kept
    }
  }

  // Answers a command under its own transaction number; 0 means the client expects no answer. A
  // first createStream with number 4 gets "_result", 4, null, 1.
  void Result(double txn, amf::Value a, amf::Value b) {
    if (txn == 0) return;
    amf::Encoder e;
    e.Str("_result").Num(txn).Add(a).Add(b);
    conn_.SendCommand(0, e.Bytes());
  }

  asio::awaitable<util::Error> OnCommand(const Command& c) {
    if (c.name == "connect") {
      const auto& o = c.Arg(0);
      app_ = o.GetStr("app");
      // The query goes before the slashes, as a slash may stand in front of it: "live/?k=v"
      // becomes "live/" and then "live".
      if (auto q = app_.find('?'); q != std::string::npos) app_.resize(q);
      while (!app_.empty() && app_.back() == '/') app_.pop_back();
      conn_.Send(kCSControl, kWindowAckSize, 0, 0, U32Body(2500000));
      conn_.Send(kCSControl, kSetPeerBandwidth, 0, 0, PeerBandwidthBody(2500000, 2));
      conn_.SendChunkSize();
      // The control messages above are sent ahead of this result. objectEncoding repeats the value
      // the client sent.
      Result(c.txn, amf::Value::Obj({{"fmsVer", amf::Value::Str("FMS/3,0,1,123")}, {"capabilities", amf::Value::Num(31)}}),
             amf::Value::Obj({{"level", amf::Value::Str("status")},
                              {"code", amf::Value::Str("NetConnection.Connect.Success")},
                              {"description", amf::Value::Str("Connection succeeded.")},
                              {"objectEncoding", amf::Value::Num(o.GetNum("objectEncoding"))}}));
    } else if (c.name == "createStream") {
      // Ids count up from 1 on each connection. Publish and Play answer on the stream id carried
      // by their own command message.
      Result(c.txn, amf::Value::Nil(), amf::Value::Num(nextStream_++));
    } else if (c.name == "releaseStream" || c.name == "FCPublish" || c.name == "FCUnpublish" ||
               c.name == "getStreamLength") {
      Result(c.txn, amf::Value::Nil(), amf::Value{});
    } else if (c.name == "publish") {
      co_return co_await Publish(c);
    } else if (c.name == "play") {
      co_return co_await Play(c);
    } else if (c.name == "deleteStream" || c.name == "closeStream") {
      // Ends the whole connection, not just one stream: Run leaves its loop once this command is
      // handled.
      done_ = true;
    }
    co_return util::Error();
  }

  asio::awaitable<util::Error> Publish(const Command& c) {
    // A connection takes one role for its lifetime; a second publish or play returns an error,
    // which ends it.
    if (pub_ || player_) co_return util::Error("rtmp: publish on a busy connection");
    std::string path = StreamPathOf(app_, c.Arg(1).str);
    auto pub = std::make_shared<RTMPPublisher>();
    pub->RemoteAddr = remote_;
    auto err = co_await engine::Publish(plugin_, path, pub);
    if (err) {
      log_.Warn("publish refused", {log::Str("streamPath", path), log::Err(err)});
      // The client is told the reason before the returned error makes Run close the connection.
      conn_.SendCommand(c.streamID, OnStatus("error", "NetStream.Publish.BadName", err.text()));
      co_return err;
    }
    // Set only after the engine accepted the publisher; from here on Handle passes media to it.
    pub_ = pub;
    // From now on a stop (kick, stream closed) ends the connection.
    pub->SetIO(std::make_shared<SocketCloser>(sock_));
    conn_.SendCommand(c.streamID, OnStatus("status", "NetStream.Publish.Start", path + " is now published."));
    co_return util::Error();
  }

  asio::awaitable<util::Error> Play(const Command& c) {
    if (pub_ || player_) co_return util::Error("rtmp: play on a busy connection");
    std::string path = StreamPathOf(app_, c.Arg(1).str);
    uint32_t sid = c.streamID;
    // Sent before the subscription is tried, so the client gets it even when the play is then
    // refused.
    conn_.Send(kCSControl, kUserControl, 0, 0, UserControlBody(0, sid));
    auto player = std::make_shared<RTMPPlayer>(conn_, sid);
    player->RemoteAddr = remote_;
    auto err = co_await engine::Subscribe(plugin_, path, player);
    if (err) {
      log_.Warn("play refused", {log::Str("streamPath", path), log::Err(err)});
      conn_.SendCommand(sid, OnStatus("error", "NetStream.Play.StreamNotFound", err.text()));
      co_return err;
    }
    player_ = player;
    player->SetIO(std::make_shared<SocketCloser>(sock_));
    conn_.SendCommand(sid, OnStatus("status", "NetStream.Play.Reset", "Playing and resetting " + path + "."));
    conn_.SendCommand(sid, OnStatus("status", "NetStream.Play.Start", "Started playing " + path + "."));
    // The status messages and decoder configurations are sent before the play task is spawned, so
    // no frame can get ahead of them.
    SendSequenceHeaders(conn_, sid, *player);
    // Playback writes while this task keeps reading the client's messages.
    auto sender = conn_.SenderPtr();
    // The callback holds the player weakly: it does not keep a finished player alive, and does
    // nothing once the player is gone.
    sender->OnFail([weak = std::weak_ptr<RTMPPlayer>(player)](util::Error e) {
      if (auto p = weak.lock()) p->Stop({log::Err(e)});
    });
    // The player, connection and socket are parameters rather than captures because a coroutine
    // copies its parameters into its frame, while captures would die with this temporary lambda.
    tasks_.Spawn(sock_->get_executor(), [](std::shared_ptr<RTMPPlayer> p, Conn& c, std::shared_ptr<tcp::socket> s)
                                             -> asio::awaitable<void> {
      co_await p->PlayBlock(engine::PlayMode::FLV);
      (void)c.Uncork();
      // Playback has ended, but Run may still be waiting in Read. Shutting down the receiving side
      // ends that read, so Run can go on to its teardown. The error is ignored, as the socket may
      // already be closed.
      util::error_code ec;
      s->shutdown(tcp::socket::shutdown_receive, ec);
    }(player, conn_, sock_), "rtmp play");
    co_return util::Error();
  }

  engine::Plugin& plugin_;
  std::shared_ptr<tcp::socket> sock_;
  std::string remote_;
  // Must stay declared before conn_, whose constructor takes it: members are initialised in
  // declaration order.
  util::TaskGroup tasks_;
  Conn conn_;
  log::Logger log_;
  std::string app_;
  double nextStream_ = 1;
  bool done_ = false;
  std::shared_ptr<RTMPPublisher> pub_;
  std::shared_ptr<RTMPPlayer> player_;
};

}  // namespace server_detail
using namespace server_detail;

// Closes the connection at once when the plugin is not installed or the connection uses TLS.
asio::awaitable<void> RTMPConfig::ServeTCP(std::shared_ptr<engine::config::TCPConn> conn) {
  auto* p = Self();
  if (!p || conn->TLS()) {
    conn->Close();
    co_return;
  }
  std::string remote = conn->RemoteAddr();
  // The socket is moved out of conn, so the remote address is read before this and the socket is
  // used through sock afterwards.
  auto sock = std::make_shared<tcp::socket>(std::move(conn->Socket()));
  if (SendBuffer > 0) {
    // A size the system refuses is ignored, and the connection goes on with the buffer it has.
    engine::util::error_code ignored;
    sock->set_option(asio::socket_base::send_buffer_size(SendBuffer), ignored);
  }
  ConnOptions o;
  // Keeps the chunk size within 128 to 16777215: 0 becomes 128, and 65535 is unchanged.
  o.chunkSize = uint32_t(std::clamp(ChunkSize, 128, 0xFFFFFF));
  o.sender = SenderOf(*this);
  Session s(*p, sock, std::move(remote), o);
  co_await s.Run();
}

bool RTMPConfig::OnListenError(const std::string& addr, const engine::util::Error& err) {
  if (auto* p = Self()) {
    p->Logger.Error("RTMP listener cannot open " + addr + ", the RTMP server is off; set rtmp.tcp.listenaddr (or RTMP_TCP_LISTENADDR) to a free port",
                    {log::Str("addr", addr), log::Err(err)});
  }
  return true;
}

void RTMPConfig::OnEvent(const engine::Event& e) {
  auto* p = Self();
  if (!p) return;
  if (e.As<engine::FirstConfig>()) {
    std::map<std::string, std::string> entries;
    {
      // The map is copied under the lock and the pulls start after its release, so StartPull never
      // runs while this lock is held.
      std::shared_lock lk(Pull.PullOnStartLocker.get());
      entries = Pull.PullOnStart;
    }
    for (auto& [path, url] : entries) StartPull(*p, path, url);
  } else if (auto* inv = e.As<engine::InvitePublish>()) {
    // An empty URL means that no pull is configured for this path, and the event is ignored.
    auto url = Pull.CheckPullOnSub(inv->Target);
    if (!url.empty()) StartPull(*p, inv->Target, url);
  } else if (auto* pubEv = e.As<engine::SEpublish>()) {
    if (!pubEv->Target) return;
    std::string path = pubEv->Target->Path;
    auto url = Push.CheckPush(path);
    // Each push gets a pusher of its own, as each pull gets its own puller in StartPull.
    if (!url.empty()) engine::Push(*p, path, url, std::make_shared<RTMPPusher>(), false, engine::state::Executor());
  }
}

}  // namespace plugins::rtmp
