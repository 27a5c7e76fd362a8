/*
 * Carries the plugin from first configuration to shutdown and routes what arrives in between. The
 * SIP agent passes incoming requests to one dispatcher, which picks a handler by method, while
 * outgoing requests go through the same agent and fail with an error before it exists. Background
 * work enters one task group through Spawn, and all of it hangs on ctx_: cancelling that ends the
 * periodic loops and makes further spawns do nothing. Port settings must be applied before the
 * servers start, because the listening port and the port pools are read from them.
 */
#include "plugins/gb28181/gb28181_plugin.h"

#include "plugins/gb28181/pull_stream.h"
#include "plugins/gb28181/utils/gb_time.h"

#include <boost/asio/post.hpp>

#include <filesystem>

namespace plugins::gb28181 {

namespace asio = boost::asio;
using namespace engine::log;

// RecordQueryLink is declared before opts_, so it takes the logger before opts is moved from; ctx_
// comes after opts_ and can read the parent from it. Reordering the members would break this.
GB28181Plugin::GB28181Plugin(GB28181Config conf, Options opts)
    : RecordQueryLink(opts.logger),
      conf_(std::move(conf)),
      opts_(std::move(opts)),
      ctx_(opts_.parent.Child()) {
  ignores_.insert(conf_.Ignores.begin(), conf_.Ignores.end());
}

// A destructor cannot co_await, so this body only cancels and stops; the timed wait for the tasks
// is in Shutdown.
GB28181Plugin::~GB28181Plugin() {
  ctx_.Cancel();
  if (agent_) agent_->Stop();
}

void GB28181Plugin::FirstConfig() {
  conf_.ApplyPortSettings();
  if (!conf_.Ignores.empty()) ignores_ = std::set<std::string>(conf_.Ignores.begin(), conf_.Ignores.end());
  if (!conf_.DumpPath.empty()) {
    // The error_code overloads do not throw, so a dump directory that cannot be made does not stop
    // the start.
    std::error_code ec;
    std::filesystem::create_directories(conf_.DumpPath, ec);
    std::filesystem::permissions(conf_.DumpPath, std::filesystem::perms(0766), ec);
  }
  ReadDevices();
  Spawn(initRoutes(), "gb28181 routes");
  StartServers();
}

void GB28181Plugin::StartServers() {
  // A second call returns here, so there is one agent and one set of periodic jobs.
  if (agent_) return;
  sip::AgentOptions ao;
  ao.listen_host = conf_.ListenAddr;
  ao.port = conf_.SipPort;
  ao.public_host = conf_.SipIP;
  ao.t1x64 = opts_.sip_t1x64;
  auto stack_log = Logger().With({Str("prefix", "GB SIP Server")});
  // The stack logger is set on the class rather than on an agent, so the lambda holds its own
  // logger copy and no pointer to this plugin.
  sip::Agent::SetStackLogger([stack_log](int, std::string_view line) { stack_log.Debug(line); }, 3);
  agent_ = std::make_unique<sip::Agent>(ao, [this](const sip::Request& req, sip::ServerTx tx) {
    OnRequest(req, std::move(tx));
  });
  std::string addr = conf_.ListenAddr + ":" + std::to_string(conf_.SipPort);

  // UDP and TCP report separate errors; one failing leaves the other in use, and the jobs start
  // either way.
  auto res = agent_->Start();
  Logger().Info("c.SipNetwork = UDP");
  Logger().Info("c.MediaNetwork = " + conf_.MediaNetwork);
  if (res.udp) {
    Logger().Error("gb28181 server listen", {Err(res.udp)});
  } else {
    Logger().Info("Server gb28181 start at", {Str("addr", addr)});
  }
  if (conf_.MediaNetwork == "tcp") {
    tcpPorts.Init(conf_.MediaPortMin, conf_.MediaPortMax);
  } else {
    udpPorts.Init(conf_.MediaPortMin, conf_.MediaPortMax);
  }
  Spawn(startJob(ctx_), "gb28181 job");

  Logger().Info("c.SipNetwork = TCP");
  Logger().Info("c.MediaNetwork = " + conf_.MediaNetwork);
  if (res.tcp) {
    Logger().Error("gb28181 server listen", {Err(res.tcp)});
  } else {
    Logger().Info("Server gb28181 start at", {Str("addr", addr)});
  }
}

asio::awaitable<void> GB28181Plugin::Shutdown() {
  // Cancelling comes first: it wakes sleeping loops and blocks new spawns, so the group can drain.
  // The wait is given ten seconds.
  ctx_.Cancel();
  if (agent_) agent_->Stop();
  co_await tasks_.Wait(std::chrono::seconds(10));
}

std::shared_ptr<Channel> GB28181Plugin::FindChannel(const std::string& device_id, const std::string& channel_id) const {
  auto d = Devices.Get(device_id);
  if (!d) return nullptr;
  auto c = (*d)->channelMap.Get(channel_id);
  return c ? *c : nullptr;
}

void GB28181Plugin::SetRoutes(std::map<std::string, std::string> routes) {
  auto r = std::make_shared<const std::map<std::string, std::string>>(std::move(routes));
  std::lock_guard lk(routes_mu_);
  routes_ = std::move(r);
}

std::string GB28181Plugin::Route(const std::string& host) const {
  std::shared_ptr<const std::map<std::string, std::string>> r;
  {
    std::lock_guard lk(routes_mu_);
    // Taking the pointer under the lock is enough: the map is const and SetRoutes swaps in a new
    // one, so the lookup can run unlocked on the old version.
    r = routes_;
  }
  if (!r) return {};
  auto it = r->find(host);
  return it == r->end() ? std::string() : it->second;
}

bool GB28181Plugin::Ignored(const std::string& channel_id) const { return ignores_.count(channel_id) != 0; }

// The transaction is moved into exactly one handler, which then owes the answer; other methods get
// 405 here.
void GB28181Plugin::OnRequest(const sip::Request& req, sip::ServerTx tx) {
  if (req.method == "REGISTER") {
    OnRegister(req, std::move(tx));
  } else if (req.method == "MESSAGE") {
    OnMessage(req, std::move(tx));
  } else if (req.method == "NOTIFY") {
    OnNotify(req, std::move(tx));
  } else if (req.method == "BYE") {
    OnBye(req, std::move(tx));
  } else {
    tx.Respond(405, "Method Not Allowed");
  }
}

asio::awaitable<Result<sip::Response>> GB28181Plugin::Send(sip::OutgoingRequest req) {
  if (!agent_) co_return engine::util::Error("sip server not started");
  co_return co_await agent_->Request(std::move(req));
}

// An ACK has no response in SIP, so this uses the agent's Send and reports just whether sending
// failed.
asio::awaitable<engine::util::Error> GB28181Plugin::SendAck(sip::OutgoingRequest req) {
  if (!agent_) co_return engine::util::Error("sip server not started");
  co_return co_await agent_->Send(std::move(req));
}

void GB28181Plugin::Spawn(asio::awaitable<void> task, std::string name) {
  SpawnOn(opts_.executor, std::move(task), std::move(name));
}

void GB28181Plugin::SpawnOn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  // After cancellation the task is dropped unstarted, so nothing joins the group Shutdown is
  // waiting on.
  if (ctx_.Done()) return;
  tasks_.Spawn(ex, std::move(task), std::move(name));
}

void GB28181Plugin::CheckDeviceStatus() {
  // Ages use the monotonic clock, so a change of the system time cannot expire devices.
  auto now = Mono();
  for (auto& [id, d] : Devices.Snapshot()) {
    auto f = d->Get();
    auto age = now - f.Heard;
    // The longer limit is tested first, or the offline branch would catch expired devices too.
    // With the defaults, more than 180 s of silence means offline and more than 3600 s means
    // removal.
    if (age > conf_.RegisterValidity) {
      // Deletes only if this same object is still registered, so a device that has just registered
      // anew under the ID is kept.
      if (Devices.CompareAndDelete(id, d)) d->Dismiss();
      Logger().Info("Device register timeout", {Str("id", id), Str("registerTime", utils::FormatRFC3339Nano(f.RegisterTime)),
                                                Str("updateTime", utils::FormatRFC3339Nano(f.UpdateTime))});
    } else if (age > 3 * conf_.HeartbeatInterval) {
      d->SetStatus(DeviceOfflineStatus);
      for (auto& c : d->GetChannels()) c->SetStatus("OFF");
      Logger().Info("Device offline", {Str("id", id), Str("updateTime", utils::FormatRFC3339Nano(f.UpdateTime))});
    }
  }
}

void GB28181Plugin::RemoveBans() {
  if (!conf_.AuthEnabled()) return;
  for (auto& [id, n] : DeviceRegisterCount.Snapshot()) {
    // Clears counts of 4 and above; a count of 3 or less stays as it is.
    if (n > 3) DeviceRegisterCount.Delete(id);
  }
}

namespace {
// g++ 12 miscompiles co_await inside if/while conditions: results are taken into locals first.
asio::awaitable<void> Every(engine::util::Context ctx, engine::util::Clock::duration period, std::function<void()> fn) {
  // A zero or negative period ends the task at once instead of spinning. Otherwise the first pass
  // comes after one full period, and a false result from Sleep ends the loop.
  bool run = period > engine::util::Clock::duration::zero();
  while (run) {
    run = co_await ctx.Sleep(period);
    if (run) fn();
  }
}
}  // namespace

asio::awaitable<void> GB28181Plugin::startJob(engine::util::Context ctx) {
  Logger().Debug("start job");
  Spawn(Every(ctx, opts_.record_sweep, [this] { RecordQueryLink.cleanTimeout(); }), "gb28181 record sweep");
  // Half a heartbeat sets the precision: at 60 s the check runs about every 30 s, so a silent
  // device is marked offline roughly 180 to 210 s after it was last heard.
  Spawn(Every(ctx, std::chrono::duration_cast<engine::util::Clock::duration>(conf_.HeartbeatInterval / 2),
              [this] { CheckDeviceStatus(); }),
        "gb28181 status check");
  Spawn(Every(ctx, std::chrono::duration_cast<engine::util::Clock::duration>(conf_.RemoveBanInterval),
              [this] { RemoveBans(); }),
        "gb28181 ban sweep");
  co_return;
}

}  // namespace plugins::gb28181
