/*
 * Serves the driver's HTTP routes under /mediaServer and applies settings to engine plugins.
 * Router binds the paths to member functions and has to run before Handler's result is served.
 * Most handlers answer through the service replies or pass the request to a plugin's own API,
 * found by name. State instead takes over the connection as a WebSocket and sends a summary about
 * every five seconds, with a reader and a writer that stop each other through one event.
 * ModifyConfig is called by the driver itself and has no route.
 */
#include "services/driver_server.h"

#include "engine/config/codec.h"
#include "engine/engine.h"
#include "engine/http/native.h"
#include "engine/stream.h"
#include "engine/summary.h"
#include "plugins/flv/flv_config.h"
#include "plugins/gb28181/gb28181_config.h"
#include "service/response.h"
#include "services/camera_driver.h"
#include "engine/util/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace services {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = engine::http;
using service::Json;
using WS = websocket::stream<beast::tcp_stream&>;

namespace {

// A plugin's settings record of type T, or the reply that it is missing or of another kind.
template <class T>
T* PluginRecord(std::string_view name, http::ResponseWriter& w, http::Request& r) {
  // When this returns null the error reply has already been written, so callers must return
  // without replying again.
  engine::Plugin* p = engine::FindPlugin(name);
  if (!p) {
    service::ResError(w, r, Error("未找到对应的插件"));
    return nullptr;
  }
  // A null Config and a record of another type both end as null here and get the same reply.
  auto* rec = dynamic_cast<T*>(p->Config);
  if (!rec) service::ResError(w, r, Error("插件类型错误"));
  return rec;
}

using GBApi = asio::awaitable<void> (plugins::gb28181::GB28181Config::*)(http::ResponseWriter&, http::Request&);

// One path for all the GB28181 routes: the handlers differ only in the member function they pass.
asio::awaitable<void> PassToGB28181(GBApi api, http::ResponseWriter& w, http::Request& r) {
  auto* rec = PluginRecord<plugins::gb28181::GB28181Config>("GB28181", w, r);
  if (rec) co_await (rec->*api)(w, r);
}

// Joins three sources: the engine's summary, the device counts passed in, and the number of
// streams at the time of the call.
Json SumOf(const engine::Summary& s, const DeviceCounts& c) {
  Json net = Json::array();
  for (const auto& n : s.NetWork) {
    net.push_back(Json{{"Name", n.Name}, {"Receive", n.Receive}, {"Sent", n.Sent},
                       {"ReceiveSpeed", n.ReceiveSpeed}, {"SentSpeed", n.SentSpeed}});
  }
  return Json{{"Devices", Json{{"DeviceSum", c.DeviceSum}, {"OnlineDeviceSum", c.OnlineDeviceSum},
                               {"ChannelSum", c.ChannelSum}, {"OnlineChannelSum", c.OnlineChannelSum}}},
              {"MemoryUsage", s.Memory.Usage},
              {"CPUUsage", s.CPUUsage},
              {"HardDiskUsage", s.HardDisk.Usage},
              {"NetWork", std::move(net)},
              {"Streams", engine::AllStreams().Len()}};
}

// The summary connection's two halves share only the stop signal.
struct SummarySession {
  WS& ws;
  CameraDriver* driver;
  std::shared_ptr<engine::util::Event> stop = engine::util::Event::Create();

  void Log(sdk::logger::Level l, const std::string& msg) const {
    if (App* app = driver->CurrentApp()) app->GetLogger().Write(l, msg);
  }

  // The content of client messages is ignored. The read must stay pending all the same, because
  // Beast handles ping, pong and close frames inside it and a lost connection shows up as its
  // error.
  asio::awaitable<void> Reader() {
    beast::flat_buffer buf;
    for (;;) {
      Log(sdk::logger::Level::Debug, "websocket心跳开始");
      // as_tuple returns the error as a value; thrown, it would leave the loop before stop is set.
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        Log(sdk::logger::Level::Warn, fmt::format("websocket接收消息失败，连接断开:{}", ec.message()));
        // Wakes a Writer waiting in Pause, which then closes the socket and ends.
        stop->Set();
        Log(sdk::logger::Level::Debug, "websocket心跳退出");
        co_return;
      }
      // Drops the message just read, so the buffer does not grow over a long connection.
      buf.consume(n);
    }
  }

  asio::awaitable<void> Close() {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    // An error of closed means the connection was already shut, which is normal after the client
    // leaves.
    if (ec && ec != websocket::error::closed) Log(sdk::logger::Level::Error, fmt::format("关闭ws错误,{}", ec.message()));
  }

  // Waits d or until stop; false when stopped.
  asio::awaitable<bool> Pause(std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // The first of the two to finish cancels the other, so a stop ends the wait at once and no
    // timer is left behind.
    co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || stop->async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return !stop->IsSet();
  }

  asio::awaitable<void> Writer() {
    for (;;) {
      // The results of the Pause calls below are not used, because each wait leads back to this
      // check.
      if (stop->IsSet()) {
        Log(sdk::logger::Level::Debug, "stop summary的请求的发送消息协程退出");
        co_await Close();
        co_return;
      }
      auto s = co_await engine::CollectSummary();
      if (!s.collected) {
        // No summary yet: try again shortly rather than at once.
        co_await Pause(std::chrono::milliseconds(200));
        continue;
      }
      // The devices are read anew for each message, so the counts follow the registry.
      std::string text = SumOf(s, CountDevices(driver->Backend().Devices())).dump(-1, ' ', false,
                                                                                  Json::error_handler_t::replace);
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        Log(sdk::logger::Level::Error, fmt::format("发送概览数据错误,{}", ec.message()));
        // Nothing more can be sent. Closing the socket also ends Reader's pending read, which Run
        // needs in order to finish.
        stop->Set();
        co_await Close();
        co_return;
      }
      co_await Pause(std::chrono::seconds(5));
    }
  }

  asio::awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    // Returns only when both halves have ended, so neither still uses ws after RunSummary is done.
    co_await (Reader() && Writer());
  }
};

asio::awaitable<void> RunSummary(WS& ws, CameraDriver* driver) {
  // The session lives in this coroutine's frame, which keeps it valid for the member coroutines
  // until Run ends.
  SummarySession s{ws, driver};
  co_await s.Run();
}

}  // namespace

// Compares statuses without regard to case, except for NoParent. An online device with channels
// "ON", "NoParent" and "OFF" adds one device, one online device, three channels and two online
// channels.
DeviceCounts CountDevices(const std::vector<DeviceView>& devices) {
  DeviceCounts c;
  for (const auto& d : devices) {
    std::string ds = engine::util::ToUpper(d.status);
    bool online = ds == "ONLINE";
    c.DeviceSum++;
    if (online || ds == "ALARMED") c.OnlineDeviceSum++;
    for (const auto& ch : d.channels) {
      c.ChannelSum++;
      if (engine::util::ToUpper(ch.status) == "ON" || (ch.status == "NoParent" && online)) c.OnlineChannelSum++;
    }
  }
  return c;
}

Error DriverServer::Router() {
  if (!app) return Error("app == nil");
  // Wraps a member function as a handler. The handler keeps this, so the DriverServer must outlive
  // every request.
  auto bind = [this](asio::awaitable<void> (DriverServer::*fn)(W&, Ctx&)) -> http::Handler {
    return [this, fn](W& w, Ctx& r) { return (this->*fn)(w, r); };
  };
  auto root = app->Prefix("/mediaServer");
  root.Handle("POST", "/ping", bind(&DriverServer::Ping));
  auto summary = root.Sub("/summary");
  summary.Handle("GET", "/state", bind(&DriverServer::State));
  auto stream = root.Sub("/stream");
  stream.Handle("GET", "/list", bind(&DriverServer::Streams));
  stream.Handle("GET", "/info", bind(&DriverServer::StreamInfo));
  auto gb = root.Sub("/gb28181");
  gb.Handle("GET", "/list", bind(&DriverServer::GB28181List));
  gb.Handle("POST", "/records", bind(&DriverServer::GB28181Records));
  gb.Handle("POST", "/invite", bind(&DriverServer::GB28181Invite));
  gb.Handle("POST", "/stop", bind(&DriverServer::GB28181Bye));
  gb.Handle("GET", "/ws/*any", bind(&DriverServer::Ws));
  return {};
}

http::Handler DriverServer::Handler() const { return app->AsHandler(); }

// Parses the text, saves the plugin, then checks and applies the new settings. An empty plugin
// name means the engine itself. A missing text or one that does not parse is refused before
// anything is saved.
Error DriverServer::ModifyConfig(std::string_view plugin, std::optional<std::string> yaml) {
  if (!yaml) return Error("config is nil");
  engine::Plugin* p = plugin.empty() ? &engine::EnginePlugin() : engine::FindPlugin(plugin);
  if (!p) return Error("未找到对应的插件");
  auto map = engine::config::ParseYaml(*yaml);
  if (!map) return map.error();
  if (auto err = p->Save()) return err;
  // A text that parses to something other than a map, such as null, succeeds with no setting
  // changed.
  if (!map->IsMap()) return {};
  // Held from the check to the change, so the tree Validate looked at is the one that gets
  // modified.
  std::lock_guard lk(p->TreeLock());
  if (!p->RawConfig) return Error("no such config");
  // Checked before ParseModifyFile, so refused settings never reach the tree.
  if (auto err = p->RawConfig->Validate(*map)) return err;
  p->RawConfig->ParseModifyFile(*map);
  return {};
}

asio::awaitable<void> DriverServer::Ping(W& w, Ctx& r) {
  service::ResJSON(w, r, 200, Json{{"status", "OK"}});
  co_return;
}

asio::awaitable<void> DriverServer::State(W& w, Ctx& r) {
  auto* native = r.native;
  if (!native || !native->plain || !native->request || !websocket::is_upgrade(*native->request)) {
    service::ResError(w, r, Error("websocket: the client is not using the websocket protocol"));
    co_return;
  }
  // From here on the socket is written through ws and no longer through w.
  native->hijacked = true;
  native->plain->expires_never();  // the WebSocket keeps its own time-outs
  WS ws(*native->plain);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // The server has already read the upgrade request, so it is passed in; without it the accept
  // would wait for another request on the socket.
  auto [ec] = co_await ws.async_accept(*native->request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Reader and writer of one socket take turns on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Waiting here keeps ws, a local, alive until the session ends.
  co_await asio::co_spawn(strand, RunSummary(ws, cameraDriver), asio::use_awaitable);
}

asio::awaitable<void> DriverServer::Streams(W& w, Ctx& r) {
  // The engine returns text, which is parsed so that ResJSON can encode and keep it like any other
  // value.
  service::ResJSON(w, r, 200, Json::parse(engine::StreamSummariesJSON()));
  co_return;
}

asio::awaitable<void> DriverServer::StreamInfo(W& w, Ctx& r) { co_await engine::EngineConfig().API_stream(w, r); }

asio::awaitable<void> DriverServer::GB28181List(W& w, Ctx& r) {
  co_await PassToGB28181(&plugins::gb28181::GB28181Config::API_list, w, r);
}
asio::awaitable<void> DriverServer::GB28181Records(W& w, Ctx& r) {
  co_await PassToGB28181(&plugins::gb28181::GB28181Config::API_records, w, r);
}
asio::awaitable<void> DriverServer::GB28181Invite(W& w, Ctx& r) {
  co_await PassToGB28181(&plugins::gb28181::GB28181Config::API_invite, w, r);
}
asio::awaitable<void> DriverServer::GB28181Bye(W& w, Ctx& r) {
  co_await PassToGB28181(&plugins::gb28181::GB28181Config::API_bye, w, r);
}

asio::awaitable<void> DriverServer::Ws(W& w, Ctx& r) {
  auto* rec = PluginRecord<plugins::flv::FLVConfig>("FLV", w, r);
  if (!rec) co_return;
  std::string target = r.Target;
  static constexpr std::string_view kPrefix = "mediaServer/gb28181/ws";
  // Removes every occurrence, searching on from where the last one was cut. The prefix has no
  // leading slash, so "/mediaServer/gb28181/ws/live/cam" becomes "//live/cam" before FLV serves
  // it.
  for (auto at = target.find(kPrefix); at != std::string::npos; at = target.find(kPrefix, at)) {
    target.erase(at, kPrefix.size());
  }
  r.SetTarget(target);
  co_await rec->ServeHTTP(w, r);
}

}  // namespace services
