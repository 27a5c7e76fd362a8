/*
 * Plays the device side of a GB28181 SIP connection: it registers, sends keepalives, answers
 * queries and streams a clip for each accepted INVITE. Requests arrive on the agent's thread and
 * are posted to ex_, where OnRequest passes them to the handler for their method; longer work is
 * spawned into tasks_. The registration state and sessions_ are shared there without a lock. Every
 * session's context is a child of stop_, so one stop ends the loops and all media. Run then waits
 * for the tasks, unregisters and stops the agent, in that order.
 */
#include "tools/camera/camera.h"

#include "tools/camera/digest_auth.h"
#include "tools/camera/manscdp_texts.h"
#include "tools/camera/media_sender.h"

#include "plugins/gb28181/utils/rand_string.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tools::camera {

namespace asio = boost::asio;
using plugins::gb28181::utils::kDigits;
using plugins::gb28181::utils::randStringBySoure;

namespace {

// The pause after a failed registration, and the longest wait for running tasks at shutdown.
constexpr auto kRetryRegister = std::chrono::seconds(5);
constexpr auto kTaskStopWait = std::chrono::seconds(15);

// Milestones for scripts and tests, one line each, flushed at once.
void Say(const std::string& line) {
  // Standard output on a pipe is buffered in blocks, so without the flush a waiting script would
  // see nothing until the buffer fills or the program ends.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Errors go to standard error, so they never mix with the milestones that scripts read.
void Complain(const std::string& line) {
  std::fputs(("camera-sim: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The address this host sends from towards host (connecting a UDP socket sends nothing).
std::string SourceAddressTowards(const std::string& host, uint16_t port) {
  // Each step runs only while ec is clear. host must be a numeric address, because make_address
  // looks up no names; any failure falls back to loopback.
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::udp::socket s(io);
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) s.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) s.connect({addr, port}, ec);
  if (ec) return "127.0.0.1";
  return s.local_endpoint(ec).address().to_string();
}

// A UDP port free on host a moment ago.
uint16_t FreeUdpPort(const std::string& host) {
  // Binding to port 0 lets the system choose. The socket closes on return, which frees the port
  // for the agent; 0 means that none was found.
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::udp::socket s(io);
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) s.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) s.bind({addr, 0}, ec);
  return ec ? 0 : s.local_endpoint(ec).port();
}

std::string UserOf(const std::string& uri) {
  auto colon = uri.find(':');
  auto at = uri.find('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return {};
  return uri.substr(colon + 1, at - colon - 1);
}

// The whole text has to be a number: "3600" is taken, while an empty text or "3600 s" gives the
// fallback.
int ParseSeconds(const std::string& s, int fallback) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

}  // namespace

Camera::Camera(asio::any_io_executor ex, CameraOptions opts, const ps_fixtures::Clip& clip)
    : ex_(std::move(ex)), opts_(std::move(opts)), clip_(clip) {
  server_uri_ = "sip:" + opts_.server_id + "@" + opts_.server_host + ":" + std::to_string(opts_.server_port);
  local_ip_ = opts_.local_host;
  // The wildcard address is good for listening, but nobody can send to it, and this address goes
  // into Contact and the SDP.
  if (local_ip_ == "0.0.0.0") local_ip_ = SourceAddressTowards(opts_.server_host, opts_.server_port);
  // Made once and used for every REGISTER, so that the server sees renewals and the final removal
  // as one registration with a rising CSeq.
  reg_call_id_ = randStringBySoure(kDigits, 16) + "@" + local_ip_;
  reg_tag_ = randStringBySoure(kDigits, 9);
}

Camera::~Camera() {
  // The agent exists only once Run has been called.
  if (agent_) agent_->Stop();
}

asio::awaitable<int> Camera::Run() {
  sip::AgentOptions ao;
  ao.listen_host = opts_.local_host;
  // The port is settled before the agent starts, because Contact has to name it.
  ao.port = opts_.local_port ? opts_.local_port : FreeUdpPort(opts_.local_host);
  ao.t1x64 = std::chrono::seconds(10);
  sip_port_ = ao.port;
  // The agent's thread hands each request over to this camera's executor.
  agent_ = std::make_unique<sip::Agent>(ao, [this](const sip::Request& req, sip::ServerTx tx) {
    // The request and its transaction are copied, since the handler runs after this callback has
    // returned.
    asio::post(ex_, [this, req, tx] { OnRequest(req, tx); });
  });
  auto listen = agent_->Start();
  if (listen.udp) {
    Complain(listen.udp.text());
    co_return 1;
  }

  tasks_.Spawn(ex_, KeepRegistered(), "register");
  tasks_.Spawn(ex_, KeepAlive(), "keepalive");
  // Sessions are children of stop_: their media ends with it.
  co_await stop_.Wait();
  // The registration loop has to be over before unregistering, or it could register the device
  // again. The wait is bounded, so a stuck task cannot block the exit for good.
  co_await tasks_.Wait(kTaskStopWait);

  if (registered_) {
    if (co_await Register(0) == 0) {
      Say("unregistered");
    } else {
      Complain("unregistration failed");
    }
  }
  // Comes last because the unregistration still needs the agent.
  agent_->Stop();
  co_return 0;
}

// Each request gets a new Call-ID and From tag, which makes it independent of the others and lets
// its CSeq start at 1. Register replaces these three headers.
sip::OutgoingRequest Camera::NewRequest(const std::string& method, const std::string& to_user) {
  sip::OutgoingRequest r;
  r.method = method;
  r.request_uri = server_uri_;
  r.headers = {{"From", "<sip:" + opts_.device_id + "@" + opts_.realm + ">;tag=" + randStringBySoure(kDigits, 9)},
               {"To", "<sip:" + to_user + "@" + opts_.realm + ">"},
               {"Call-ID", randStringBySoure(kDigits, 16) + "@" + local_ip_},
               {"CSeq", "1 " + method},
               {"Max-Forwards", "70"},
               {"User-Agent", "camera-sim"}};
  r.transport = "udp";
  r.destination = opts_.server_host + ":" + std::to_string(opts_.server_port);
  return r;
}

// The address at which the server reaches this camera with its own requests.
std::string Camera::Contact() const {
  return "<sip:" + opts_.device_id + "@" + local_ip_ + ":" + std::to_string(sip_port_) + ">";
}

// Returns the granted lifetime in seconds (at least 1), 0 after a successful removal, or -1 on
// failure. The first attempt carries no credentials, because the digest needs the nonce from the
// server's 401.
asio::awaitable<int> Camera::Register(int expires) {
  auto req = NewRequest("REGISTER", opts_.device_id);
  req.Set("From", "<sip:" + opts_.device_id + "@" + opts_.realm + ">;tag=" + reg_tag_);
  req.Set("Call-ID", reg_call_id_);
  req.Set("CSeq", std::to_string(++reg_cseq_) + " REGISTER");
  req.headers.push_back({"Contact", Contact()});
  req.headers.push_back({"Expires", std::to_string(expires)});
  auto res = co_await agent_->Request(req);
  if (res && res->status == 401) {
    auto challenge = ParseChallenge(res->text);
    if (!challenge) {
      Complain("401 without a digest challenge");
      co_return -1;
    }
    // The repeated request needs a new CSeq number. The URI in the digest must be the request's
    // own, which NewRequest sets to server_uri_. There is one retry only: a second 401 ends as a
    // failure below.
    req.Set("CSeq", std::to_string(++reg_cseq_) + " REGISTER");
    req.Set("Authorization", DigestAuthorization(*challenge, opts_.device_id, opts_.password, "REGISTER",
                                                 server_uri_, randStringBySoure(kDigits, 12)));
    res = co_await agent_->Request(req);
  }
  if (!res) {
    Complain("REGISTER: " + res.error().text());
    co_return -1;
  }
  if (res->status != 200) {
    Complain("REGISTER answered " + std::to_string(res->status) + " " + res->phrase);
    co_return -1;
  }
  if (expires == 0) co_return 0;
  // The server may grant another lifetime than asked for. An unreadable value counts as the one
  // requested, and the lower limit of 1 keeps a success from looking like a failure to
  // KeepRegistered.
  co_return std::max(1, ParseSeconds(HeaderValue(res->text, "Expires"), expires));
}

asio::awaitable<void> Camera::KeepRegistered() {
  while (!stop_.Done()) {
    int granted = co_await Register(opts_.expires);
    // The stop may have come while the answer was awaited.
    if (stop_.Done()) break;
    std::chrono::seconds wait = kRetryRegister;
    if (granted > 0) {
      // Said only on the change to registered, so renewals stay silent and a recovery after a
      // failure is announced again.
      if (!registered_) Say("registered");
      registered_ = true;
      // Renew well before the lifetime runs out.
      wait = std::chrono::seconds(std::max(1, std::min(granted, opts_.expires) * 3 / 4));
    } else {
      registered_ = false;
    }
    if (!co_await stop_.Sleep(wait)) break;
  }
}

asio::awaitable<void> Camera::KeepAlive() {
  // Sleeps first, so the first keepalive comes one full interval after the start; a stop during
  // the sleep ends the loop.
  while (co_await stop_.Sleep(std::chrono::seconds(opts_.keepalive))) {
    // While unregistered the beat is skipped, not made up for later.
    if (!registered_) continue;
    auto req = NewRequest("MESSAGE", opts_.server_id);
    req.headers.push_back({"Content-Type", "Application/MANSCDP+xml"});
    req.body = KeepaliveBody(++sn_, opts_.device_id);
    auto res = co_await agent_->Request(std::move(req));
    if (!res) {
      // A failed keepalive is only reported; the registration state changes in KeepRegistered
      // alone.
      Complain("keepalive: " + res.error().text());
    } else if (res->status != 200) {
      Complain("keepalive answered " + std::to_string(res->status));
    }
  }
}

// The body is taken by value because the coroutine runs on after the handler that built it has
// returned.
asio::awaitable<void> Camera::SendMessage(std::string body) {
  auto req = NewRequest("MESSAGE", opts_.server_id);
  req.headers.push_back({"Content-Type", "Application/MANSCDP+xml"});
  req.body = std::move(body);
  auto res = co_await agent_->Request(std::move(req));
  if (!res) {
    Complain("MESSAGE: " + res.error().text());
  } else if (res->status != 200) {
    Complain("MESSAGE answered " + std::to_string(res->status));
  }
}

void Camera::OnRequest(const sip::Request& req, const sip::ServerTx& tx) {
  if (stop_.Done()) {
    // During shutdown nothing new may start, since Run is waiting for the tasks to finish.
    tx.Respond(503, "Service Unavailable");
  } else if (req.method == "MESSAGE") {
    OnMessage(req, tx);
  } else if (req.method == "INVITE") {
    OnInvite(req, tx);
  } else if (req.method == "BYE") {
    OnBye(req, tx);
  } else if (req.method == "SUBSCRIBE") {
    sip::Reply r;
    r.status = 200;
    r.phrase = "OK";
    r.to_tag = randStringBySoure(kDigits, 9);
    // Grants the lifetime that was asked for, or an hour if none was given.
    r.headers.push_back({"Expires", req.expires.value_or("3600")});
    tx.Respond(std::move(r));
  } else if (req.method == "INFO" || req.method == "OPTIONS" || req.method == "NOTIFY") {
    tx.Respond(200, "OK");
  } else {
    tx.Respond(405, "Method Not Allowed");
  }
}

void Camera::OnMessage(const sip::Request& req, const sip::ServerTx& tx) {
  auto cmd = ParseCommand(req.body);
  if (!cmd) {
    tx.Respond(400, "Bad Request");
    return;
  }
  // The MESSAGE itself is acknowledged first; the requested data follows in a MESSAGE of the
  // camera's own with the same serial number. Other command types get only the acknowledgement.
  tx.Respond(200, "OK");
  if (cmd->CmdType == "Catalog") {
    std::vector<ChannelEntry> list;
    for (size_t i = 0; i < opts_.channels.size(); ++i) list.push_back({opts_.channels[i], "Camera " + std::to_string(i + 1)});
    tasks_.Spawn(ex_, SendMessage(CatalogBody(cmd->SN, opts_.device_id, opts_.realm, list)), "catalog");
  } else if (cmd->CmdType == "DeviceInfo") {
    tasks_.Spawn(ex_, SendMessage(DeviceInfoBody(cmd->SN, opts_.device_id, opts_.channels.size())), "device info");
  } else if (cmd->CmdType == "RecordInfo") {
    // Answers under the ID that was asked about, which can be a channel and not the device.
    tasks_.Spawn(ex_, SendMessage(RecordInfoBody(cmd->SN, cmd->DeviceID)), "record info");
  } else if (cmd->CmdType == "DeviceControl" && !cmd->PTZCmd.empty()) {
    Say("PTZ " + cmd->DeviceID + " " + cmd->PTZCmd);
  }
}

void Camera::OnInvite(const sip::Request& req, const sip::ServerTx& tx) {
  // The channel is the user part of the To header and must be one of the configured ones.
  const std::string channel = UserOf(req.to.uri);
  if (std::find(opts_.channels.begin(), opts_.channels.end(), channel) == opts_.channels.end()) {
    tx.Respond(404, "Not Found");
    return;
  }
  auto offer = ParseOffer(req.body);
  if (!offer) {
    Complain("INVITE for " + channel + " without a usable offer");
    tx.Respond(488, "Not Acceptable Here");
    return;
  }
  // The text is kept beside the number because the answer repeats it with its leading zero:
  // "0100000042" is sent back as it is, while the packets carry 100000042.
  std::string ssrc_text = offer->ssrc;
  uint32_t ssrc = 0;
  auto [p, ec] = std::from_chars(ssrc_text.data(), ssrc_text.data() + ssrc_text.size(), ssrc);
  // Missing, not entirely digits, or too large for 32 bits: a value is made up instead. A zero and
  // nine digits give at most 999999999, which fits.
  if (ssrc_text.empty() || ec != std::errc() || p != ssrc_text.data() + ssrc_text.size()) {
    ssrc_text = "0" + randStringBySoure(kDigits, 9);
    std::from_chars(ssrc_text.data(), ssrc_text.data() + ssrc_text.size(), ssrc);
  }
  // Opened before the answer is built, because the answer names its local port, and because a
  // failure can still be reported as 500 here.
  auto sock = MediaSocket::Open(ex_, *offer, local_ip_);
  if (!sock) {
    Complain(sock.error().text());
    tx.Respond(500, "Server Internal Error");
    return;
  }
  sip::Reply r;
  r.status = 200;
  r.phrase = "OK";
  r.to_tag = randStringBySoure(kDigits, 9);
  r.headers.push_back({"Contact", Contact()});
  r.headers.push_back({"Content-Type", "application/sdp"});
  r.body = AnswerSdp(*offer, channel, local_ip_, sock->LocalPort(), ssrc_text);
  tx.Respond(std::move(r));
  Say("invite " + channel + " " + TransportName(*offer) + " " + offer->ip + ":" + std::to_string(offer->port) +
      " ssrc=" + std::to_string(ssrc));

  auto ctx = stop_.Child();
  // A repeated INVITE in the same call replaces the running stream. The old context has to be
  // cancelled first, since overwriting the entry does not stop its task.
  if (auto old = sessions_.find(req.call_id); old != sessions_.end()) old->second.ctx.Cancel();
  sessions_.insert_or_assign(req.call_id, Session{channel, ctx});
  // Holds its own copy of the channel, because it is called after this handler has returned.
  std::function<void()> on_streaming = [channel] { Say("streaming " + channel); };
  tasks_.Spawn(ex_, Stream(channel, std::move(*sock), *offer, ssrc, ctx, std::move(on_streaming)), "stream " + channel);
}

void Camera::OnBye(const sip::Request& req, const sip::ServerTx& tx) {
  // An entry stays in the map even when its media has ended by itself, so the later BYE is still
  // answered with 200.
  auto it = sessions_.find(req.call_id);
  if (it == sessions_.end()) {
    tx.Respond(481, "Call/Transaction Does Not Exist");
    return;
  }
  it->second.ctx.Cancel();
  // Copied before erase destroys the session that holds it.
  const std::string channel = it->second.channel;
  sessions_.erase(it);
  tx.Respond(200, "OK");
  Say("bye " + channel);
}

// Owns its arguments by value, since the coroutine outlives the INVITE handler that started it. An
// error ends only this stream and is reported.
asio::awaitable<void> Camera::Stream(std::string channel, MediaSocket sock, MediaOffer offer, uint32_t ssrc,
                                     engine::util::Context ctx, std::function<void()> on_streaming) {
  // No lambda is made inside a co_await expression here: g++ 12 destroys such temporaries twice.
  auto err = co_await SendClip(std::move(sock), std::move(offer), clip_, ssrc, ctx, std::move(on_streaming));
  if (err) Complain("media of " + channel + " ended: " + err.text());
}

}  // namespace tools::camera
