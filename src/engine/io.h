#pragma once
// IO: the base of everything that feeds a stream or takes from it (publishers, subscribers,
// pullers, pushers). It holds the IO's identity, its lifetime context, its connection and the
// stream it was admitted to. Plugins derive from Publisher or Subscriber (never from IO
// directly), create the object with std::make_shared and override OnEvent for the events they
// care about, passing the rest to the base.
//
// Threads: admission (receive) runs on the caller's task; Stop, IsClosed and the accessors are
// safe from any task.
#include "engine/io_conn.h"
#include "engine/log/log.h"
#include "engine/stream_events.h"
#include "engine/stream_path.h"
#include "engine/util/context.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace engine {

class Stream;

class IO : public std::enable_shared_from_this<IO> {
 public:
  IO() = default;
  IO(const IO&) = delete;
  IO& operator=(const IO&) = delete;
  virtual ~IO() = default;

  std::string ID;
  std::string Type;        // concrete type name ("PSPublisher"), set at the first admission when empty
  std::string RemoteAddr;  // filled by the plugin
  log::Logger Logger;
  std::chrono::system_clock::time_point StartTime{};  // time of the last admission
  engine::Args Args;                                  // query arguments of the admitted path

  // The connection's capabilities, each kept only when conn has it.
  std::shared_ptr<AsyncReader> Reader;
  std::shared_ptr<AsyncWriter> Writer;
  std::shared_ptr<engine::Closer> Closer;

  // Safe against a Stop on another task: a connection set after the IO stopped is closed at once.
  template <class C>
  void SetIO(std::shared_ptr<C> conn) {
    bool stopped = false;
    {
      std::lock_guard lk(io_mu_);
      if constexpr (std::is_base_of_v<AsyncReader, C>) Reader = conn;
      if constexpr (std::is_base_of_v<AsyncWriter, C>) Writer = conn;
      if constexpr (std::is_base_of_v<engine::Closer, C>) Closer = conn;
      stopped = ctx_ && ctx_->Done();
    }
    if constexpr (std::is_base_of_v<engine::Closer, C>) {
      if (stopped) conn->Close();
    }
    AfterSetIO();
  }

  // SEclose stops with "event"="close", SEKick with "event"="kick"; nothing else.
  virtual void OnEvent(const Event& e);

  util::Context Context() const;
  // The context becomes a new child of parent.
  void SetParentCtx(const util::Context& parent);
  void SetLogger(log::Logger l) {
    Logger = std::move(l);
    logger_set_ = true;
  }

  // Ends the IO's context with reason as cause and closes the connection. False (and a debug
  // line) when it had ended already.
  bool Stop(log::Fields reason = {});
  bool IsClosed() const;
  // False without stream; else the stream's shutdown rule.
  bool IsShutdown() const;
  std::shared_ptr<engine::Stream> GetStream() const;
  // The fields the IO was stopped with (empty while it runs).
  log::Fields StopReason() const;
  // The IO's identity as logs and JSON show it.
  uintptr_t Identity() const { return reinterpret_cast<uintptr_t>(this); }
  // {"ID","Type","RemoteAddr","StartTime","Args"} plus what a role adds.
  virtual std::string MarshalJSON() const;

 protected:
  // Admission to streamPath (the publisher's and subscriber's entry points call it).
  asio::awaitable<util::Error> receive(std::string streamPath);
  // The role's part of the admission, once the stream is known and the context made.
  virtual asio::awaitable<util::Error> Admit(std::shared_ptr<engine::Stream> s, bool created) = 0;
  // The wait timeout of the stream this IO creates.
  virtual std::chrono::nanoseconds WaitTimeout() const;
  virtual void AfterSetIO() {}
  // The JSON members of the IO (without braces), for roles that add their own.
  std::string IOMembersJSON() const;

  mutable std::mutex io_mu_;
  std::optional<util::Context> ctx_;
  std::shared_ptr<engine::Stream> stream_;
  log::Fields stop_reason_;
  bool logger_set_ = false;
};

// The last name of the object's dynamic type ("PSPublisher").
std::string TypeNameOf(const IO& io);
// A time as the JSON forms write it: RFC 3339 with fractional seconds.
std::string TimeJSON(std::chrono::system_clock::time_point t);

}  // namespace engine
