#pragma once
// GB28181Plugin: the plugin-wide state of the GB28181 signalling (device registry, nonces,
// dialogs, record rendezvous, port pools) and its SIP agent. One instance per process; it owns
// every background task it starts and ends them in Shutdown.
#include "plugins/gb28181/device.h"
#include "plugins/gb28181/engine_hooks.h"
#include "plugins/gb28181/invite_options.h"
#include "plugins/gb28181/gb28181_config.h"
#include "plugins/gb28181/port_manager.h"
#include "plugins/gb28181/record_query.h"
#include "plugins/gb28181/sip/agent.h"

#include "engine/log/log.h"
#include "engine/util/context.h"
#include "engine/util/map.h"
#include "engine/util/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace plugins::gb28181 {

class PullStream;

// Verifies an RFC 2617 digest response of a REGISTER (MD5, no qop) against the stored nonce.
bool Verify(const sip::DigestCredentials& auth, const std::string& username, const std::string& password,
            const std::string& realm, const std::string& nonce);

struct GB28181PluginOptions {
  engine::util::Context parent = engine::util::Context::Background();  // the plugin's tasks end with it
  boost::asio::any_io_executor executor;  // where handlers' follow-up work and tasks run
  engine::log::Logger logger = engine::log::Logger().Named("GB28181");
  std::shared_ptr<StreamHooks> streams;      // none: no stream exists
  std::shared_ptr<MediaReceiver> receiver;   // none: invites cannot bind media
  std::string devices_file = "devices.json";
  std::chrono::milliseconds sip_t1x64{32000};  // how long a request waits for its answer
  engine::util::Clock::duration record_query_timeout = QUERY_RECORD_TIMEOUT;
  engine::util::Clock::duration record_sweep = std::chrono::milliseconds(100);
  // QueryDeviceInfo waits n of these before its n-th try (n from 5 to 99).
  engine::util::Clock::duration query_device_info_unit = std::chrono::seconds(1);
  engine::util::Clock::duration invite_retry_delay = std::chrono::seconds(5);
  std::function<Time()> now;  // wall clock; system clock when empty
  std::function<engine::util::Clock::time_point()> mono_now;  // monotonic clock; steady clock when empty
  // MessageEvent / NotifyEvent: the CmdType and the device after each handled request.
  std::function<void(bool notify, const std::string& type, const std::shared_ptr<Device>& dev)> on_event;
};

class GB28181Plugin {
 public:
  using Options = GB28181PluginOptions;

  GB28181Plugin(GB28181Config conf, Options opts);
  ~GB28181Plugin();
  GB28181Plugin(const GB28181Plugin&) = delete;
  GB28181Plugin& operator=(const GB28181Plugin&) = delete;

  const GB28181Config& Config() const { return conf_; }
  const Options& Opts() const { return opts_; }
  const engine::log::Logger& Logger() const { return opts_.logger; }
  Time Now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }
  engine::util::Clock::time_point Mono() const { return opts_.mono_now ? opts_.mono_now() : engine::util::Clock::now(); }

  // The first configuration, in order: port settings, ignored IDs, dump directory, device list,
  // then both SIP transports and the job loop.
  void FirstConfig();
  // startServer and startServerTCP: both transports of one agent on listenaddr:sipport; a
  // transport that cannot listen is logged and left out. Starts the job loop.
  void StartServers();
  // Stops the agent and every task of the plugin.
  boost::asio::awaitable<void> Shutdown();

  engine::util::Map<std::string, std::shared_ptr<Device>> Devices;
  engine::util::Map<std::string, std::string> DeviceNonce;
  engine::util::Map<std::string, int> DeviceRegisterCount;
  engine::util::Map<std::string, std::shared_ptr<PullStream>> PullStreams;
  recordQueryLink RecordQueryLink;
  PortManager tcpPorts;
  PortManager udpPorts;

  // A device's channel, or none when the device or the channel is not registered.
  std::shared_ptr<Channel> FindChannel(const std::string& device_id, const std::string& channel_id) const;

  // Address routes (local to public and net prefix to address), replaced as a whole.
  void SetRoutes(std::map<std::string, std::string> routes);
  // Learns the routes from the echo service setting (none asked when it is empty) and sets them.
  boost::asio::awaitable<void> initRoutes();
  std::string Route(const std::string& host) const;
  bool Ignored(const std::string& channel_id) const;

  // Every request outside a dialog, on the SIP thread.
  void OnRequest(const sip::Request& req, sip::ServerTx tx);
  void OnRegister(const sip::Request& req, sip::ServerTx tx);
  void OnMessage(const sip::Request& req, sip::ServerTx tx);
  void OnNotify(const sip::Request& req, sip::ServerTx tx);
  void OnBye(const sip::Request& req, sip::ServerTx tx);

  std::shared_ptr<Device> StoreDevice(const std::string& id, const sip::Request& req);
  void RecoverDevice(Device& d, const sip::Request& req);
  void ReadDevices();
  // Writes the device list file; calls made while a write runs are folded into one more write.
  void SaveDevices();
  // Catalog, subscription and device-information refresh, in the background, at most once per
  // two heartbeat intervals.
  void syncChannels(std::shared_ptr<Device> d);

  // Invites the channel in the background when it may be invited automatically (always for a
  // playback).
  void TryAutoInvite(const std::shared_ptr<Channel>& c, InviteOptions opt);
  bool CanInvite(const Channel& c) const;

  // Invites media from a channel: SIP status of the answer (304 when a live invite is already
  // made or running, 500 when the INVITE could not be sent) and an error when one occurred.
  boost::asio::awaitable<std::pair<int, engine::util::Error>> Invite(std::shared_ptr<Channel> c, InviteOptions opt);
  // Ends the dialog of path (empty: the channel's live path) and closes its stream; 404 when
  // there is none.
  boost::asio::awaitable<int> Bye(const Channel& c, std::string path);
  boost::asio::awaitable<int> Pause(const std::string& path);
  boost::asio::awaitable<int> Resume(const std::string& path);
  boost::asio::awaitable<int> PlayAt(const std::string& path, uint32_t second);
  boost::asio::awaitable<int> PlayForward(const std::string& path, float speed);
  // PTZ command to the channel's device; 408 when it could not be sent.
  boost::asio::awaitable<int> Control(const Channel& c, std::string ptz_cmd);
  // Recordings of the channel between start and end (Unix seconds or milliseconds as text).
  boost::asio::awaitable<Result<std::vector<Record>>> QueryRecord(const Channel& c, std::string start, std::string end);

  // Engine events: a viewer asked for path (on-demand mode), a stream started or closed.
  void OnInvitePublish(const std::string& path);
  void OnStreamPublish(const std::string& path);
  // stream is the closed stream's identity (StreamHooks::Identity): only the dialog that feeds
  // that very stream ends, not a newer call under the same path.
  void OnStreamClose(const std::string& path, uintptr_t stream);

  // One pass of the status check and of the ban sweep.
  void CheckDeviceStatus();
  void RemoveBans();

  // Sends through the transport the device registered over.
  boost::asio::awaitable<Result<sip::Response>> Send(sip::OutgoingRequest req);
  boost::asio::awaitable<engine::util::Error> SendAck(sip::OutgoingRequest req);

  // Starts task as a background task owned by the plugin (on ex, else the plugin's executor).
  void Spawn(boost::asio::awaitable<void> task, std::string name);
  void SpawnOn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name);
  const engine::util::Context& Ctx() const { return ctx_; }
  // Background tasks not yet ended (pending invite retries included).
  std::size_t RunningTasks() const { return tasks_.Running(); }
  boost::asio::any_io_executor Executor() const { return opts_.executor; }

 private:
  boost::asio::awaitable<void> startJob(engine::util::Context ctx);
  boost::asio::awaitable<void> RunSync(std::shared_ptr<Device> d, engine::util::Context ctx);
  boost::asio::awaitable<void> MobilePositionSubscribeTask(std::shared_ptr<Device> d);
  boost::asio::awaitable<void> InviteTask(std::shared_ptr<Channel> c, InviteOptions opt);
  // Pre-pull mode: the failed live invite is tried again later, once per channel at a time,
  // while the channel is still listed under its registered device.
  void ScheduleRetry(const std::shared_ptr<Channel>& c, InviteOptions opt);
  boost::asio::awaitable<void> RetryTask(std::shared_ptr<Channel> c, InviteOptions opt);
  boost::asio::awaitable<void> ByeTask(std::shared_ptr<PullStream> ps);
  boost::asio::awaitable<std::pair<int, engine::util::Error>> InviteOnce(const std::shared_ptr<Channel>& c,
                                                                         InviteOptions& opt);
  // The channel of a stream path: device ID, then the rest less a trailing "/rtsp".
  std::shared_ptr<Channel> ChannelOfStream(const std::string& path) const;
  void HandleMessage(std::shared_ptr<Device> d, sip::Request req, sip::ServerTx tx);
  void HandleNotify(std::shared_ptr<Device> d, sip::Request req, sip::ServerTx tx);
  void WriteDevicesFile();
  // The address this server has for a device that sent req (address choice).
  std::string ChooseAddress(const sip::Request& req, engine::log::Fields& fields) const;

  GB28181Config conf_;
  Options opts_;
  engine::util::Context ctx_;
  engine::util::TaskGroup tasks_;
  std::unique_ptr<sip::Agent> agent_;
  std::set<std::string> ignores_;
  mutable std::mutex routes_mu_;
  std::shared_ptr<const std::map<std::string, std::string>> routes_;
  std::mutex save_mu_;
  int save_state_ = 0;  // 0 idle, 1 writing, 2 writing and another write asked
};

}  // namespace plugins::gb28181
