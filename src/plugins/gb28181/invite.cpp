// Invites of live and recorded video, their automatic triggers, and control of established
// dialogs by stream path.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/pull_stream.h"

namespace plugins::gb28181 {

namespace asio = boost::asio;
using namespace engine::log;
using engine::util::Error;

namespace {
// Upper limit of SSRC draws for one invite, the first included.
constexpr int kSSRCDraws = 64;

// Keeps empty fields, so the result has at least one element: "a,,b" gives three and an empty text
// gives one. Callers rely on this when they index the first part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}
}  // namespace

// Tells whether an automatic live invite makes sense now. It reserves nothing: two triggers may
// both pass, and the state exchange in Invite then lets one through.
bool GB28181Plugin::CanInvite(const Channel& c) const {
  if (c.State.load() != kStateIdle) return false;
  const std::string& id = c.ID();
  if (id.size() != 20 || c.Status() == "OFF") return false;
  if (conf_.InviteIDs.empty()) return true;
  // The type code is characters 11 to 13: "34020000001320000001" gives "132", which the default
  // list "131,132" accepts.
  std::string code = id.substr(10, 3);
  for (auto& entry : Split(conf_.InviteIDs, ',')) {
    if (entry.find('-') != std::string::npos) {
      auto range = Split(entry, '-');
      // Text comparison orders codes of equal length as numbers would, so "131-139" includes
      // "132".
      if (range[0] <= code && code <= range[1]) return true;
    } else if (entry == code) {
      return true;
    }
  }
  return false;
}

void GB28181Plugin::TryAutoInvite(const std::shared_ptr<Channel>& c, InviteOptions opt) {
  // A playback skips the check, since it neither uses nor changes the channel's live state.
  bool condition = opt.Record() || CanInvite(*c);
  c->Logger().Debug("TryAutoInvite", {Str("opt", opt.String()), Bool("condition", condition)});
  if (condition) Spawn(InviteTask(c, std::move(opt)), "gb28181 invite");
}

asio::awaitable<void> GB28181Plugin::InviteTask(std::shared_ptr<Channel> c, InviteOptions opt) {
  co_await Invite(std::move(c), std::move(opt));
}

void GB28181Plugin::ScheduleRetry(const std::shared_ptr<Channel>& c, InviteOptions opt) {
  // Keepalives and catalogs invite idle channels too; their failures must not add chains.
  if (!c->TakeRetrySlot()) return;
  Spawn(RetryTask(c, std::move(opt)), "gb28181 invite retry");
}

asio::awaitable<void> GB28181Plugin::RetryTask(std::shared_ptr<Channel> c, InviteOptions opt) {
  bool go = co_await ctx_.Sleep(opts_.invite_retry_delay);
  // Released before the new attempt, so that a failure of that attempt can schedule the next one;
  // it is released on cancellation as well.
  c->ReleaseRetrySlot();
  if (!go) co_return;
  auto d = c->GetDevice();
  // Compares objects, not just IDs: if the device or channel was replaced by a new object during
  // the delay, this chain ends and the new one is left to its own invites.
  bool listed = d && Devices.Get(d->ID).value_or(nullptr) == d && d->channelMap.Get(c->ID()).value_or(nullptr) == c;
  if (!listed) {
    c->Logger().Info("Invite retry ends: channel left the registry");
    co_return;
  }
  co_await Invite(std::move(c), std::move(opt));
}

asio::awaitable<std::pair<int, Error>> GB28181Plugin::Invite(std::shared_ptr<Channel> c, InviteOptions opt) {
  // Without a receiver the media would have nowhere to go: nothing is sent and nothing retried.
  if (!opts_.receiver) co_return std::pair<int, Error>{500, Error("no media receiver")};
  bool live = opt.IsLive();
  if (live) {
    int32_t idle = kStateIdle;
    // The atomic step from idle to inviting is the claim on the channel. A caller that loses it
    // gets 304 without an error and sends nothing.
    if (!c->State.compare_exchange_strong(idle, kStateInviting)) co_return std::pair<int, Error>{304, {}};
    c->SetLiveCall("");
  }
  // InviteOnce fills in SSRC, stream path, dump path and port. Working on a copy leaves opt as
  // requested, so a retry draws and derives them afresh.
  InviteOptions attempt = opt;
  auto result = co_await InviteOnce(c, attempt);
  int code = result.first;
  Error err = result.second;
  if (live) {
    // Both parts matter: a device may accept with 200 while receiving the media or sending the ACK
    // fails, and that comes back as 200 plus an error.
    if (!err && code == 200) {
      c->State.store(kStateLive);
    } else {
      // Must return to idle before a retry, whose own exchange would otherwise end in 304.
      c->State.store(kStateIdle);
      if (err) {
        c->Logger().Error("Invite", {Err(err)});
      } else {
        c->Logger().Error("Invite", {Int("code", code)});
      }
      if (conf_.InviteMode == 1) ScheduleRetry(c, opt);
    }
  }
  co_return std::pair<int, Error>{code, err};
}

// Makes one attempt: settle the SSRC and path, send the INVITE, adapt to the answer, start the
// receiver, record the dialog and send the ACK. A failure before any answer gives 500; a refusal
// gives the device's status with an empty error. The caller owns the channel's live state.
asio::awaitable<std::pair<int, Error>> GB28181Plugin::InviteOnce(const std::shared_ptr<Channel>& c,
                                                                 InviteOptions& opt) {
  using R = std::pair<int, Error>;
  auto d = c->GetDevice();
  if (!d) co_return R{500, Error("device of channel is gone")};
  if (auto err = opt.CreateSSRC(conf_.Serial)) co_return R{500, err};
  // Live SSRCs come from 8999 values: with many live channels a draw often hits one in use,
  // and the receiver would refuse it only after the device accepted.
  for (int draw = 1; draw < kSSRCDraws && opts_.receiver->HasSSRC(opt.SSRC); ++draw) {
    if (auto err = opt.CreateSSRC(conf_.Serial)) co_return R{500, err};
  }
  // This path names the stream and is also the key in PullStreams, by which later control calls
  // find the dialog.
  opt.StreamPath = InviteStreamPath(d->ID, c->ID(), opt);
  // Values given with the call win; the settings fill in just an empty dump path or a zero port.
  if (opt.dump.empty()) opt.dump = conf_.DumpPath;
  if (opt.MediaPort == 0) opt.MediaPort = conf_.MediaPort;
  bool tcp = conf_.IsMediaNetworkTCP();

  auto req = CreateRequst(*c, "INVITE");
  req.headers.push_back({"Content-Type", "application/sdp"});
  // The Subject and the SDP are built once the SSRC is settled, so both carry the value finally
  // drawn.
  req.headers.push_back({"Subject", c->ID() + ":" + opt.ssrc + "," + conf_.Serial + ":0"});
  req.body = BuildInviteSDP(c->ID(), d->Get().MediaIP, opt, tcp);
  req.answer_within = std::chrono::duration_cast<std::chrono::milliseconds>(conf_.InviteTimeout);
  c->Logger().Debug("SIP->Invite:" + req.ToString());
  auto res = co_await d->SipRequestForResponse(req);
  if (!res) {
    c->Logger().Error("invite", {Err(res.error()), Str("msg", req.ToString())});
    co_return R{500, res.error()};
  }
  c->Logger().Info("invite response", {Int("status code", res->status)});
  if (res->status != 200) co_return R{res->status, {}};

  auto answer = ParseInviteAnswer(res->body);
  if (answer.ssrc_error) c->Logger().Error("read invite response y ", {Err(answer.ssrc_error)});
  // The device may choose another SSRC, and the receiver must then expect that one. If the answer
  // holds none, the requested value stays.
  if (answer.ssrc) opt.SSRC = *answer.ssrc;
  // The answer can only lower the transport from TCP to UDP; a device reporting TCP when UDP was
  // configured changes nothing.
  if (answer.tcp) {
    if (*answer.tcp) {
      c->Logger().Info("Device support tcp");
    } else {
      c->Logger().Info("Device not support tcp");
      tcp = false;
    }
  }
  ReceiveOptions ro;
  ro.stream_path = opt.StreamPath;
  ro.dump = opt.dump;
  ro.port_setting = std::string(tcp ? "tcp:" : "udp:") + std::to_string(opt.MediaPort);
  ro.ssrc = opt.SSRC;
  ro.playback = opt.Record();
  const std::string net = d->Get().NetAddr;
  // Cuts at the last colon because an IPv6 host contains colons itself; the next step strips its
  // brackets.
  ro.peer_host = net.substr(0, net.rfind(':'));
  if (ro.peer_host.size() > 1 && ro.peer_host.front() == '[') ro.peer_host = ro.peer_host.substr(1, ro.peer_host.size() - 2);
  // Receiving starts before the ACK is sent, so the port setting and SSRC are in place when the
  // dialog is confirmed.
  auto received = co_await opts_.receiver->Receive(std::move(ro));
  if (received) co_return R{200, received};

  auto ps = std::make_shared<PullStream>(opt, c, d, req, *res);
  // Ties the dialog to the stream now under the path, which lets OnStreamClose tell it from a
  // later stream of the same name.
  if (opts_.streams) ps->SetStreamID(opts_.streams->Identity(opt.StreamPath));
  if (opt.IsLive()) c->SetLiveCall(res->call_id);
  // Entered before the ACK is awaited, so a close event or control call arriving meanwhile already
  // finds the dialog.
  PullStreams.Set(opt.StreamPath, ps);
  if (auto err = co_await SendAck(ps->CreateAck())) co_return R{200, err};
  co_return R{200, {}};
}

asio::awaitable<int> GB28181Plugin::Bye(const Channel& c, std::string path) {
  if (path.empty()) {
    auto d = c.GetDevice();
    // Default options stand for the live stream, so an empty path ends the live call.
    path = InviteStreamPath(d ? d->ID : std::string(), c.ID(), InviteOptions{});
  }
  // Removing the entry first makes this caller the sole owner: a second Bye gets 404, and the
  // close event caused below finds no dialog to end again. The result is 200 whatever the device
  // answers to the BYE.
  auto ps = PullStreams.Delete(path);
  if (!ps) co_return 404;
  co_await (*ps)->Bye();
  if (opts_.streams) opts_.streams->Close(path);
  co_return 200;
}

asio::awaitable<int> GB28181Plugin::Pause(const std::string& path) {
  auto ps = PullStreams.Get(path);
  if (!ps) co_return 404;
  int code = co_await (*ps)->Pause();
  // The local stream is paused after the device was asked, whatever code came back; Resume and
  // PlayAt clear the pause in the same way.
  if (opts_.streams) opts_.streams->SetPaused(path, true);
  co_return code;
}

asio::awaitable<int> GB28181Plugin::Resume(const std::string& path) {
  auto ps = PullStreams.Get(path);
  if (!ps) co_return 404;
  int code = co_await (*ps)->Resume();
  if (opts_.streams) opts_.streams->SetPaused(path, false);
  co_return code;
}

asio::awaitable<int> GB28181Plugin::PlayAt(const std::string& path, uint32_t second) {
  auto ps = PullStreams.Get(path);
  if (!ps) co_return 404;
  int code = co_await (*ps)->PlayAt(second);
  if (opts_.streams) opts_.streams->SetPaused(path, false);
  co_return code;
}

asio::awaitable<int> GB28181Plugin::PlayForward(const std::string& path, float speed) {
  auto ps = PullStreams.Get(path);
  if (!ps) {
    if (opts_.streams) opts_.streams->SetPaused(path, false);
    co_return 404;
  }
  co_return co_await (*ps)->PlayForward(speed);
}

std::shared_ptr<Channel> GB28181Plugin::ChannelOfStream(const std::string& path) const {
  auto slash = path.find('/');
  if (slash == std::string::npos) return nullptr;
  // Everything after the first slash is taken, so "dev/chan/rtsp" becomes "chan", while
  // "dev/chan/100-200" looks up "chan/100-200" rather than the channel "chan".
  std::string channel = path.substr(slash + 1);
  static constexpr std::string_view kRtsp = "/rtsp";
  if (channel.size() >= kRtsp.size() && channel.compare(channel.size() - kRtsp.size(), kRtsp.size(), kRtsp) == 0) {
    channel.resize(channel.size() - kRtsp.size());
  }
  return FindChannel(path.substr(0, slash), channel);
}

void GB28181Plugin::OnInvitePublish(const std::string& path) {
  if (conf_.InviteMode != 2) return;
  auto parts = Split(path, '/');
  if (parts.size() < 2) return;
  auto c = FindChannel(parts[0], parts[1]);
  if (!c) return;
  InviteOptions opt;
  // A third part may carry a time range: "dev/chan/100-200" passes "100" and "200" to Validate. If
  // that reports a problem, both bounds go back to 0 so no half-read range is used; a last part
  // without exactly one dash is ignored.
  if (parts.size() > 2) {
    auto range = Split(parts.back(), '-');
    if (range.size() == 2 && opt.Validate(range[0], range[1])) opt.Start = opt.End = 0;
  }
  TryAutoInvite(c, std::move(opt));
}

void GB28181Plugin::OnStreamPublish(const std::string& path) {
  if (auto c = ChannelOfStream(path)) c->SetLiveSubSP(path);
}

void GB28181Plugin::OnStreamClose(const std::string& path, uintptr_t stream) {
  // 0 means that no stream holds the path or no hooks are set; the close is then handled as usual.
  uintptr_t now = opts_.streams ? opts_.streams->Identity(path) : 0;
  if (now != 0 && now != stream) return;  // a newer stream already took the path
  if (auto c = ChannelOfStream(path)) c->SetLiveSubSP("");
  auto ps = PullStreams.Get(path).value_or(nullptr);
  // A dialog with a recorded identity ends only with that very stream; one without an identity
  // ends with whichever stream closes here.
  if (!ps || (ps->StreamID() != 0 && ps->StreamID() != stream)) return;
  // Deletes only this same dialog, so a replacement set in between survives and one caller sends
  // the BYE. It runs as a task because this handler cannot wait.
  if (PullStreams.CompareAndDelete(path, ps)) Spawn(ByeTask(ps), "gb28181 bye");
}

// The pointer held by value keeps the dialog alive after its map entry is gone.
asio::awaitable<void> GB28181Plugin::ByeTask(std::shared_ptr<PullStream> ps) { co_await ps->Bye(); }

}  // namespace plugins::gb28181
