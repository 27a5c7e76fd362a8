/*
 * Carries an IO through admission, stop and its JSON form. receive resolves the path to a stream,
 * prepares logger and context under io_mu_, then leaves the rest to the role's Admit; Stop cancels
 * that context and closes the connection. Whether an IO has ended is read from ctx_ alone, so a
 * stopped IO can be admitted again with a fresh context.
 */
#include "engine/io.h"

#include "engine/config/settings.h"
#include "engine/engine.h"
#include "engine/stream.h"
#include "engine/stream_errors.h"

#include <boost/asio/this_coro.hpp>
#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <cstdlib>

namespace engine {

// Template arguments are cut before the namespace, because they may contain "::" themselves:
// "a::Foo<b::Bar>" becomes "a::Foo", then "Foo". If demangling fails, the mangled name goes
// through the same steps.
std::string TypeNameOf(const IO& io) {
  const char* mangled = typeid(io).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : mangled;
  std::free(d);
  if (auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

util::Context IO::Context() const {
  std::lock_guard lk(io_mu_);
  return ctx_ ? *ctx_ : util::Context::Background();
}

void IO::SetParentCtx(const util::Context& parent) {
  std::lock_guard lk(io_mu_);
  ctx_ = parent.Child();
}

std::shared_ptr<Stream> IO::GetStream() const {
  std::lock_guard lk(io_mu_);
  return stream_;
}

// An IO that has no context yet counts as open.
bool IO::IsClosed() const {
  std::lock_guard lk(io_mu_);
  return ctx_ && ctx_->Done();
}

bool IO::IsShutdown() const {
  auto s = GetStream();
  return s && s->IsShutdown();
}

log::Fields IO::StopReason() const {
  std::lock_guard lk(io_mu_);
  return stop_reason_;
}

void IO::OnEvent(const Event& e) {
  if (e.As<SEclose>()) {
    Stop({log::Str("event", "close")});
  } else if (e.As<SEKick>()) {
    Stop({log::Str("event", "kick")});
  }
}

// No lock is held across Cancel and Close, since io_mu_ is not recursive and code they set off may
// call accessors that take it. An IO without a context is treated as already closed.
bool IO::Stop(log::Fields reason) {
  std::optional<util::Context> ctx;
  {
    std::lock_guard lk(io_mu_);
    ctx = ctx_;
  }
  if (!ctx || ctx->Done()) {
    Logger.Debug("already closed", reason);
    return false;
  }
  Logger.Info("close", reason);
  {
    // Stored before the cancel, so that a task woken by it already finds the reason.
    std::lock_guard lk(io_mu_);
    stop_reason_ = reason;
  }
  // The cause's text is "stop"; the reason fields are kept beside it.
  if (!ctx->Cancel(util::Error("stop"))) return false;
  std::shared_ptr<engine::Closer> closer;
  {
    // A connection SetIO sets after this copy sees the cancel and closes itself.
    std::lock_guard lk(io_mu_);
    closer = Closer;
  }
  if (closer) closer->Close();
  return true;
}

std::chrono::nanoseconds IO::WaitTimeout() const { return std::chrono::seconds(5); }

// A bad path or a missing stream returns before the context, stream and logger are touched. An
// error from Admit leaves them as set here.
asio::awaitable<util::Error> IO::receive(std::string streamPath) {
  auto u = ParseStreamURL(streamPath);
  if (!u) {
    if (config::LangZh()) {
      Logger.Error("接收流路径(流唯一标识)格式错误,必须形如 live/test ",
                   {log::Str("流路径", streamPath), log::Err(u.error())});
    } else {
      Logger.Error("receive streamPath wrong format", {log::Str("streamPath", streamPath), log::Err(u.error())});
    }
    co_return u.error();
  }
  Args = u->Query;
  auto found = findOrCreateStream(u->Path, WaitTimeout(), co_await asio::this_coro::executor);
  if (!found.stream) co_return ErrBadStreamName;
  auto s = found.stream;
  const util::Context engineCtx = EnginePlugin().Context;
  {
    std::lock_guard lk(io_mu_);
    // Only the first admission names the type and extends the logger; repeating it would add the
    // same fields again. Without a logger from SetLogger, the stream's is the base.
    if (!stream_) {
      if (Type.empty()) Type = TypeNameOf(*this);
      log::Fields fields{log::Str("type", Type)};
      if (!ID.empty()) fields.push_back(log::Str("ID", ID));
      Logger = (logger_set_ ? Logger : s->Logger).With(std::move(fields));
    }
    stream_ = s;
    StartTime = std::chrono::system_clock::now();
    stop_reason_.clear();
    // An ended context cannot be revived, so the IO gets a new one under the engine's. A live one,
    // such as SetParentCtx made, is kept as the parent.
    if (ctx_ && ctx_->Done()) {
      Logger.Debug("recreate context");
      ctx_ = engineCtx.Child();
    } else if (ctx_) {
      Logger.Debug("warp context");
      ctx_ = ctx_->Child();
    } else {
      Logger.Debug("create context");
      ctx_ = engineCtx.Child();
    }
  }
  // Runs after io_mu_ is released, so Admit can use the accessors and no mutex is held across a
  // suspension.
  auto err = co_await Admit(s, found.created);
  if (!err) OnEvent(Admitted());
  co_return err;
}

namespace {
std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds toward zero, which is up for times before 1970. Stepping back keeps nanos
  // positive: -0.25 s casts to 0, becomes -1, and leaves 750000000.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    // Trailing zeros go: 500000000 gives ".500000000", then ".5". The loop ends because nanos is
    // not zero.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  // strftime writes the offset without the colon RFC 3339 wants: "+0530" becomes "+05:30".
  std::string z = zone;
  if (z == "+0000") {
    out += "Z";
  } else {
    out += z.substr(0, 3) + ":" + z.substr(3);
  }
  return out;
}
}  // namespace

std::string TimeJSON(std::chrono::system_clock::time_point t) { return Rfc3339Nano(t); }

std::string IO::IOMembersJSON() const {
  nlohmann::ordered_json j;
  j["ID"] = ID;
  j["Type"] = Type;
  j["RemoteAddr"] = RemoteAddr;
  j["StartTime"] = Rfc3339Nano(StartTime);
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  for (auto& [k, v] : Args) args[k] = v;
  j["Args"] = std::move(args);
  // Invalid UTF-8, possible in query arguments, is replaced; by default dump would throw.
  auto s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return s.substr(1, s.size() - 2);
}

std::string IO::MarshalJSON() const { return "{" + IOMembersJSON() + "}"; }

}  // namespace engine
