// Starting pulls and pushes, and the steps both share.
#include "plugins/rtsp/client.h"

#include "engine/engine_state.h"
#include "engine/plugin_ops.h"
#include "plugins/rtsp/client_steps.h"

namespace plugins::rtsp {

namespace client_detail {

std::string ControlURL(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  if (control.size() > 7 && IEquals(control.substr(0, 7), "rtsp://")) return control;
  return base.ends_with("/") ? base + control : base + "/" + control;
}

// The server may choose other channels than those asked for, and its choice wins. Without one in
// the answer, asking for 2 gives 2 and 3.
std::pair<uint8_t, uint8_t> Channels(const Message& answer, int asked) {
  auto t = ParseTransport(answer.Header("Transport"));
  if (t && t->interleaved) return {uint8_t(t->interleaved->first), uint8_t(t->interleaved->second)};
  return {uint8_t(asked), uint8_t(asked + 1)};
}

Headers Header(std::string name, std::string value) { return {{std::move(name), std::move(value)}}; }

std::string Interleaved(int ch) {
  return "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" + std::to_string(ch + 1);
}

asio::awaitable<util::Error> Open(ClientConn& c, const URL& u, const Credentials& who, const std::string& url) {
  if (auto err = co_await c.Dial(u, who)) co_return err;
  // Some servers refuse OPTIONS; only the connection failing matters here.
  auto opt = co_await c.Request("OPTIONS", url);
  // Any status passes, even an error. An answer's Public header is kept by the connection, which
  // later picks its keep-alive method from it.
  if (!opt) co_return opt.error();
  co_return util::Error();
}

// User and password are taken as a pair: a URL with just a user gives an empty password, not the
// one from given.
Credentials CredentialsOf(const URL& u, const Credentials& given) {
  if (!u.user.empty() || !u.password.empty()) return {u.user, u.password};
  return given;
}

}  // namespace client_detail

namespace {
// The URL to log and list, and the credentials it carried.
std::pair<std::string, Credentials> Split(const std::string& url) {
  Credentials who;
  // A URL that does not parse gives empty credentials, but still goes through StripCredentials.
  if (auto u = ParseURL(url)) who = {u->user, u->password};
  return {StripCredentials(url), who};
}
}  // namespace

void StartRTSPPull(engine::Plugin& p, const std::string& path, const std::string& url) {
  auto [clean, who] = Split(url);
  auto puller = std::make_shared<RTSPPuller>();
  // Set before the pull is handed to the engine, which gets only the stripped URL and so cannot
  // supply them itself.
  puller->SetCredentials(std::move(who));
  engine::Pull(p, path, clean, puller, 0, engine::state::Executor());
}

void StartRTSPPush(engine::Plugin& p, const std::string& path, const std::string& url) {
  auto [clean, who] = Split(url);
  auto pusher = std::make_shared<RTSPPusher>();
  pusher->SetCredentials(std::move(who));
  engine::Push(p, path, clean, pusher, false, engine::state::Executor());
}

}  // namespace plugins::rtsp
