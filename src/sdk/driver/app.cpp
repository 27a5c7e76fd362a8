/*
 * Builds the driver application from its settings, runs it until it is told to stop, and takes it
 * down in a fixed order. Create opens the broker links and the API client; Serve spawns the link
 * and start-up tasks, waits for the stop context, then stops the driver, the links, the tasks and
 * the handlers in turn. Start wraps Serve with signal handling and turns its outcome into the exit
 * status. LoadSettings and NewApp are the entry helpers that end the process when configuration or
 * connecting fails.
 */
#include "sdk/driver/app.h"

#include "engine/util/task.h"
#include "sdk/conn/mqtt/mqtt.h"
#include "sdk/conn/rabbit/amqp.h"
#include "sdk/conn/websocket/conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <csignal>
#include <future>

namespace sdk::driver {

namespace {

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string Hex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  // The loop variable must be unsigned: a UTF-8 byte such as 0xE9 has to print as "e9", not as a
  // negative number.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// How a signal reads in the stop line.
std::string SignalText(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return fmt::format("signal {}", sig);
  }
}

asio::awaitable<bool> DefaultSleep(Context ctx, std::chrono::steady_clock::duration d) {
  co_return co_await ctx.Sleep(d);
}

}  // namespace

// Fails at the first missing setting or refused link. The half-built record is then destroyed, and
// its destructor closes whatever was already open, such as MQTT when RabbitMQ fails.
Result<std::shared_ptr<app>> app::Create(const Settings& settings, Options options) {
  std::shared_ptr<app> a(new app());
  // Defaults are filled in before anything else because the logger and both broker links below use
  // them.
  if (!options.executor) options.executor = engine::util::Runtime::Shared().executor();
  if (!options.exit) options.exit = logger::Logger::ExitProcess;
  if (!options.sleep) options.sleep = DefaultSleep;
  a->opts_ = options;
  a->Logger_ = std::make_shared<logger::Logger>(logger::ParseLevel(settings.GetString("log.level")));
  a->Logger_->SetExit(options.exit);
  if (options.sink) a->Logger_->SetSink(options.sink);
  // Both secrets are registered before the first log line and before the logger is shared with the
  // links.
  a->Logger_->AddSecret(settings.GetString("credentials.sk"));
  a->Logger_->AddSecret(settings.GetString("mqtt.password"));

  a->driverId_ = settings.GetString("driver.id");
  a->driverName_ = settings.GetString("driver.name");
  if (a->driverId_.empty() || a->driverName_.empty()) return Error("驱动id或name不能为空");
  a->sendMethod_ = settings.GetString("driver.sendMethod");
  a->distributed_ = settings.GetString("driver.distributed");
  // Generated anew for each record, so a restarted driver announces itself with a different
  // service id.
  a->serviceId_ = NewUuid();
  a->projectID_ = settings.GetString("project");
  if (a->projectID_.empty()) a->projectID_ = "default";
  a->host_ = settings.GetString("host");
  a->port_ = settings.GetInt("port");
  a->Logger_->Info(fmt::format("项目ID: {}", a->projectID_));

  auto m = conn::mqtt::Mqtt::NewMqtt(settings.GetString("mqtt.host"), settings.GetInt("mqtt.port"),
                                     settings.GetString("mqtt.username"), settings.GetString("mqtt.password"),
                                     a->Logger_, options.executor);
  if (!m) return Error("连接mqtt错误," + m.error().text());
  a->mqtt_ = std::move(*m);
  // The RabbitMQ link exists only for this send method; otherwise rabbit_ stays null, which
  // StopLinks allows for.
  if (a->sendMethod_ == "rabbit") {
    auto r = conn::rabbit::Amqp::NewAmqp(settings.GetString("rabbit.host"), settings.GetInt("rabbit.port"),
                                         settings.GetString("credentials.ak"), settings.GetString("credentials.sk"),
                                         "/", a->Logger_, options.executor);
    if (!r) return Error("连接rabbit错误," + r.error().text());
    a->rabbit_ = std::move(*r);
  }
  a->api_ = std::make_unique<api::Client>("http", a->host_, a->port_, a->projectID_,
                                          settings.GetString("credentials.ak"), settings.GetString("credentials.sk"),
                                          a->Logger_);
  return a;
}

app::~app() { StopLinks(); }

std::string app::ConnInfo() const {
  Json info = {{"distributed", distributed_},
               {"driverId", driverId_},
               {"driverName", driverName_},
               {"projectId", projectID_},
               {"serviceId", serviceId_}};
  // Invalid UTF-8 in a name is replaced, where the default handler would throw. Hex output needs
  // no URL escaping: an opening {" becomes 7b22.
  return Hex(info.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string app::LinkUrl() const {
  // An IPv6 gateway address needs brackets to form a valid URL.
  auto host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return fmt::format("ws://{}:{}/driver/ws?connInfo={}&format=hex", host, port_, ConnInfo());
}

// Runs from Serve and again from the destructor, also on a record whose links were never opened,
// hence the null checks. The flag is raised before any link closes, and the WebSocket is closed
// outside the lock.
void app::StopLinks() {
  stopped_ = true;
  std::shared_ptr<conn::websocket::Conn> ws;
  {
    std::lock_guard lk(ws_mu_);
    ws = ws_;
  }
  if (ws) ws->Close();
  if (mqtt_) mqtt_->Close();
  if (rabbit_) rabbit_->Close();
}

asio::awaitable<void> app::Serve(Driver& driver, std::vector<Handler*> handlers, Context stop) {
  // Keeps the record alive while this coroutine is suspended, even if the caller drops its
  // pointer. It also means the record must already be owned by a shared_ptr.
  auto self = shared_from_this();
  stopped_ = false;
  for (auto* h : handlers) h->Start();
  wsConnected_ = false;
  reloadFlag_ = false;
  startupDone_ = false;
  // Not a child of stop: the tasks end when they are cancelled below, not directly through the
  // signal.
  auto tasks = Context::Background().Child();
  engine::util::TaskGroup group;
  // The link task gets a strand, so its own steps never run in parallel on a multi-threaded
  // executor.
  group.Spawn(asio::make_strand(opts_.executor), LinkTask(self, driver, tasks), "sdk link");
  group.Spawn(opts_.executor, StartupTask(self, driver, tasks), "sdk start-up");

  co_await stop.Wait();
  auto why = stop.Cause() ? stop.Cause().text() : std::string("stop");
  // The start-up task must not start the driver once it is being stopped.
  tasks.Cancel();
  // A driver that throws while stopping still gets its links closed and its tasks awaited;
  // the failure is raised only then, for Start's exit status.
  std::exception_ptr failed;
  try {
    // The links are still open here, so the driver can use them while it stops. A returned error
    // is only logged; a thrown one also changes the exit status.
    if (auto err = co_await driver.Stop(*this)) Logger_->Warn("驱动停止," + err.text());
  } catch (const std::exception& e) {
    Logger_->Error(std::string("驱动停止错误,") + e.what());
    failed = std::current_exception();
  }
  StopLinks();
  co_await group.Wait(std::chrono::seconds(5));
  for (auto* h : handlers) h->Stop();
  Logger_->Debug("关闭服务," + why);
  if (failed) std::rethrow_exception(failed);
}

// Blocks the calling thread until Serve has finished. Called from the only thread that runs the
// executor, it would wait forever.
void app::Start(Driver& driver, std::vector<Handler*> handlers) {
  auto stop = Context::Background().Child();
  asio::signal_set signals(opts_.executor, SIGTERM, SIGINT);
  signals.async_wait([stop, &signals](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    boost::system::error_code ignored;
    // Gives up the signal handlers after the first signal, so a second one has its default effect
    // and ends a process that hangs while stopping.
    signals.clear(ignored);
    stop.Cancel(Error(SignalText(sig)));
  });
  std::promise<int> done;
  // done is captured by reference, which holds because Start does not leave this scope before the
  // value is set.
  asio::co_spawn(opts_.executor, Serve(driver, std::move(handlers), stop), [&done](std::exception_ptr e) {
    if (!e) return done.set_value(0);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "driver application ended by exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "driver application ended by exception\n");
    }
    // A supervisor restarts a process that failed; status 0 would tell it all went well.
    done.set_value(1);
  });
  opts_.exit(done.get_future().get());
}

Settings LoadSettings(int argc, char** argv) {
  // Skips the program name, and copes with an argc of 0, where there is none to skip.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto s = Settings::Load(args, Settings::ProcessEnv());
  if (!s) {
    logger::Logger log;
    // s holds no settings here, so the code after this block relies on Fatal ending the process.
    log.Fatal(s.error().text());
  }
  if (s->HelpRequested()) {
    std::fputs(Settings::Usage().c_str(), stdout);
    logger::Logger::ExitProcess(0);
  }
  return std::move(*s);
}

std::shared_ptr<app> NewApp(const Settings& settings, Options options) {
  // Copied before options is moved into Create, because the failure path still needs them.
  auto exit = options.exit ? options.exit : logger::Logger::ExitProcess;
  auto sink = options.sink;
  auto a = app::Create(settings, std::move(options));
  if (!a) {
    // The record's own logger is lost with the failed Create, so a new one is set up with the same
    // level, exit, sink and secrets.
    logger::Logger log(logger::ParseLevel(settings.GetString("log.level")));
    log.SetExit(exit);
    if (sink) log.SetSink(sink);
    log.AddSecret(settings.GetString("credentials.sk"));
    log.AddSecret(settings.GetString("mqtt.password"));
    log.Fatal(a.error().text());
    // Reached only when a replaced exit function returns; callers that supply one must expect
    // null.
    return nullptr;
  }
  return std::move(*a);
}

}  // namespace sdk::driver
