/*
 * Runs one AMQP connection on one worker thread, since the client library's connection state must
 * not be used from several threads at once. Send and Message wrap their work in a job, queue it
 * with Push, wake the worker through an eventfd and await the result. Between jobs the worker
 * polls the socket, posts deliveries to the consumers' handlers and dials again after a failure.
 * Only the job queue and the stop mark are shared under mu; open_count is atomic, and the
 * remaining connection state belongs to the worker once its thread has started.
 */
#include "sdk/conn/rabbit/amqp.h"

#include "engine/util/event.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace sdk::conn::rabbit {

namespace {

// Copies by length, so the text outlives the library's buffer and may contain zero bytes.
std::string Bytes(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// Borrows the string without copying: s must stay alive and unchanged until the library call
// returns. The cast is needed because amqp_bytes_t has no const form.
amqp_bytes_t View(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// The text of a failed RPC as the client reports it.
std::string Describe(const amqp_rpc_reply_t& r) {
  // The method id decides what decoded points to, so it is tested before each cast. Publishing to
  // an unknown exchange, for example, makes the broker close the channel with code 404, which
  // comes out as Exception (404) with the broker's reason.
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "";
    case AMQP_RESPONSE_NONE: return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Bytes(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Bytes(m->reply_text));
      }
      return fmt::format("unexpected server method 0x{:08X}", r.reply.id);
  }
  return "unknown RPC reply";
}

// Kept by the worker for the life of the link, so that Redial can log in again with the same
// values.
struct Dial {
  std::string host;
  int port = 0;
  std::string user, password, vhost;
};

// Dials and logs in (heartbeat 10 s); the cause on failure.
Result<amqp_connection_state_t> Open(const Dial& d, timeval timeout) {
  amqp_connection_state_t conn = amqp_new_connection();
  // Destroying the connection also frees the socket attached to it, so each failure below has just
  // this one thing to release.
  auto fail = [conn](std::string why) -> Result<amqp_connection_state_t> {
    amqp_destroy_connection(conn);
    return Error(std::move(why));
  };
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock) return fail("cannot create a socket");
  if (int rc = amqp_socket_open_noblock(sock, d.host.c_str(), d.port, &timeout); rc != AMQP_STATUS_OK) {
    return fail(amqp_error_string2(rc));
  }
  // The 0 sets no channel limit of our own, and 131072 is the largest frame in bytes; the broker
  // may negotiate both down.
  auto r = amqp_login(conn, d.vhost.c_str(), 0, 131072, Amqp::kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN, d.user.c_str(),
                      d.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(Describe(r));
  // A publish is three small frames; without this each waits for the broker's delayed ACK.
  int one = 1;
  ::setsockopt(amqp_get_sockfd(conn), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

}  // namespace

struct Amqp::Worker {
  using Job = std::function<void()>;

  amqp_connection_state_t conn = nullptr;
  std::shared_ptr<logger::Logger> log;
  asio::any_io_executor handler_ex;
  int wake = -1;  // eventfd: a job was queued

  // mu guards jobs and stop, the fields that other threads change while the worker runs.
  std::mutex mu;
  std::deque<Job> jobs;
  bool stop = false;
  std::thread thread;

  // Worker-thread state from here on.
  bool dead = false;  // the connection has failed or was closed
  bool closed = false;  // closed on purpose: never dialled again
  std::string dead_why;
  Dial dial;
  // What Message declared, declared again on every new connection.
  struct ConsumerSpec {
    std::string exchange, key, queue;
    Handler handler;
  };
  // Filled by Message after its first successful Consume, so a subscription that was refused is
  // not tried again on reconnect.
  std::vector<ConsumerSpec> specs;
  std::chrono::steady_clock::time_point next_dial;
  std::chrono::milliseconds backoff{0};
  std::set<uint16_t> channels;  // open channel numbers
  struct Consumer {
    Handler handler;
    asio::strand<asio::any_io_executor> strand;
  };
  std::map<uint16_t, Consumer> consumers;
  // A copy of channels.size() that OpenChannels can read from another thread; the set itself is
  // touched by the worker alone. Code that changes channels has to update this too.
  std::atomic<size_t> open_count{0};

  ~Worker() {
    if (conn) amqp_destroy_connection(conn);
    if (wake >= 0) ::close(wake);
  }

  // Queues j unless the link is closing; the last job (closing) is queued with the stop mark,
  // so no job can land after the worker has left.
  bool Push(Job j, bool closing = false) {
    {
      std::lock_guard lk(mu);
      if (stop) return false;
      stop = closing;
      jobs.push_back(std::move(j));
    }
    // The eventfd adds up writes, so a wake-up sent before the worker reaches poll is not lost.
    // One that comes after its job has already run costs just one extra pass.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    return true;
  }

  void Run() {
    for (;;) {
      std::deque<Job> batch;
      {
        // The whole queue is taken in one swap and run without the lock, so Push does not wait for
        // a slow broker call. Jobs still run in the order they were queued.
        std::lock_guard lk(mu);
        batch.swap(jobs);
        // Leaving needs both an empty batch and stop, so jobs queued ahead of the closing one are
        // still run and their callers woken.
        if (batch.empty() && stop) return;
      }
      for (auto& j : batch) j();
      // New jobs may have come in meanwhile; they are taken before the worker blocks in poll.
      if (!batch.empty()) continue;
      WaitAndRead();
    }
  }

  // Blocks until a job is queued or a frame can be read (at most one second, so heartbeats
  // are sent in time), then reads what arrived.
  void WaitAndRead() {
    if (dead && !closed && std::chrono::steady_clock::now() >= next_dial) Redial();
    // Frames the library has already read from the socket do not show up in poll, so they are
    // handled first; otherwise they could sit until more data or the time-out came.
    if (!dead && (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn))) {
      ReadOne();
      return;
    }
    int wait_ms = 1000;
    if (dead && !closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_dial - std::chrono::steady_clock::now());
      // While the link is down the wait ends when the next dial is due: 400 ms left gives 400, 30
      // s left gives 1000, and an overdue dial gives 0.
      wait_ms = int(std::clamp<int64_t>(left.count(), 0, 1000));
    }
    // poll ignores a negative descriptor, so a dead link waits for jobs alone.
    pollfd fds[2] = {{wake, POLLIN, 0}, {dead ? -1 : amqp_get_sockfd(conn), POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) return;
    if (fds[0].revents & POLLIN) {
      // One read resets the counter however many jobs were queued; without it poll would return at
      // once each time.
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
    }
    // Called after a time-out as well, because the library sends and checks heartbeats inside its
    // read calls.
    if (!dead) ReadOne();
  }

  void MarkDead(std::string why) {
    // A single failure can be reported from several places; the first cause is kept and logged
    // once.
    if (dead) return;
    dead = true;
    dead_why = std::move(why);
    consumers.clear();
    channels.clear();
    open_count = 0;
    // The first new dial is due at once; pauses begin only after a dial has failed. conn stays
    // allocated until Redial replaces it or the worker is destroyed.
    next_dial = std::chrono::steady_clock::now();
    log->Error(fmt::format("Amqp连接已断开,{},重新连接", dead_why));
  }

  // A lost connection is dialled again with a growing pause; the consumers are declared anew,
  // and sends fail at once in between.
  void Redial() {
    auto c = Open(dial, timeval{5, 0});
    if (!c) {
      // Starting from 0 the clamp lifts the first pause to 500 ms; it then doubles through 1, 2,
      // 4, 8 and 16 s and stays at 30 s.
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(500), std::chrono::milliseconds(30000));
      next_dial = std::chrono::steady_clock::now() + backoff;
      log->Warn(fmt::format("Amqp重新连接失败,{},{}ms后重试", c.error().text(), backoff.count()));
      return;
    }
    // The old connection is freed only now that a new one exists, so conn is never left dangling
    // by a failed dial.
    amqp_destroy_connection(conn);
    conn = *c;
    dead = false;
    dead_why.clear();
    backoff = std::chrono::milliseconds(0);
    log->Info("Amqp重新连接成功");
    for (auto& s : specs) {
      // Consume gets a copy of the handler, so the spec can be declared again after the next loss.
      if (auto e = Consume(s.exchange, s.key, s.queue, s.handler)) {
        log->Error(fmt::format("Amqp重新订阅错误,{},{}", s.queue, e.text()));
      }
    }
  }

  // Reads one delivery or control frame without waiting.
  void ReadOne() {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    timeval zero{0, 0};
    auto r = amqp_consume_message(conn, &env, &zero, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      auto it = consumers.find(env.channel);
      if (it != consumers.end()) {
        // The key and body are copied before the envelope is destroyed, since the handler runs
        // later on another executor. The strand keeps one consumer's messages in order and its
        // handler from overlapping itself.
        asio::post(it->second.strand, [h = it->second.handler, key = Bytes(env.routing_key),
                                       body = Bytes(env.message.body)] { h(key, body); });
      }
      amqp_destroy_envelope(&env);
      return;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return;
    if (r.library_error == AMQP_STATUS_TIMEOUT) return;
    // An unexpected state means that a frame other than a delivery is waiting. The library leaves
    // it queued, so it has to be fetched below before deliveries can go on.
    if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
      MarkDead(amqp_error_string2(r.library_error));
      return;
    }
    amqp_frame_t frame;
    if (amqp_simple_wait_frame_noblock(conn, &frame, &zero) != AMQP_STATUS_OK) return;
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      ReleaseChannel(frame.channel);
    } else if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      MarkDead("connection closed by the broker");
    }
  }

  void ReleaseChannel(uint16_t ch) {
    channels.erase(ch);
    consumers.erase(ch);
    open_count = channels.size();
  }

  // Opens the lowest free channel; the error text is the client's.
  Result<uint16_t> OpenChannel() {
    if (dead) return Error(fmt::format("打开Channel错误,{}", dead_why));
    int max = amqp_get_channel_max(conn);
    // A limit of 0 means that none was agreed, so the full 16-bit range is used. Numbers start at
    // 1 because channel 0 carries the connection's own methods; with 1, 2 and 4 open, the next is
    // 3.
    if (max <= 0) max = 65535;
    uint16_t ch = 1;
    while (channels.count(ch) && ch < max) ++ch;
    if (channels.count(ch)) return Error("打开Channel错误,no free channel");
    amqp_channel_open(conn, ch);
    auto r = amqp_get_rpc_reply(conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      auto why = Describe(r);
      CheckConnection(r);
      return Error(fmt::format("打开Channel错误,{}", why));
    }
    channels.insert(ch);
    open_count = channels.size();
    return ch;
  }

  // After a failed RPC: a connection-level failure ends the link; a channel closed by the
  // broker is acknowledged and released.
  void CheckConnection(const amqp_rpc_reply_t& r, uint16_t ch = 0) {
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      MarkDead(amqp_error_string2(r.library_error));
    } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
      // The broker waits for a close-ok to its close, and a channel number can be used again only
      // after that exchange.
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        MarkDead(Describe(r));
      } else if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD && ch) {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        ReleaseChannel(ch);
      }
    }
  }

  Error Publish(const std::string& exchange, const std::string& key, const std::string& body) {
    auto ch = OpenChannel();
    if (!ch) return ch.error();
    amqp_basic_properties_t props{};
    // The flags tell the library which properties are set; a field without its flag is not sent.
    // Delivery mode 1 is non-persistent.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    // The two zeros turn off mandatory and immediate, so a message that no queue is bound for is
    // dropped by the broker without an error.
    int rc = amqp_basic_publish(conn, *ch, View(exchange), View(key), 0, 0, &props, View(body));
    Error err;
    if (rc != AMQP_STATUS_OK) {
      err = Error(amqp_error_string2(rc));
      MarkDead(err.text());
      return err;
    }
    // The close round trip also tells whether the broker refused the publish (for example an
    // unknown exchange), which would otherwise pass unnoticed.
    auto r = amqp_channel_close(conn, *ch, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      err = Error(Describe(r));
      CheckConnection(r, *ch);
    }
    // Runs after failures too. If CheckConnection has already released the channel or cleared the
    // set, erasing again changes nothing.
    ReleaseChannel(*ch);
    return err;
  }

  Error Consume(const std::string& exchange, const std::string& key, const std::string& queue, Handler h) {
    auto ch = OpenChannel();
    if (!ch) return ch.error();
    auto fail = [&](const amqp_rpc_reply_t& r) {
      Error e(Describe(r));
      CheckConnection(r, *ch);
      // CheckConnection may already have released the channel or ended the link; it is closed here
      // only if neither happened.
      if (!dead && channels.count(*ch)) {
        amqp_channel_close(conn, *ch, AMQP_REPLY_SUCCESS);
        ReleaseChannel(*ch);
      }
      return e;
    };
    // The flags ask for a durable queue that is deleted when its last consumer leaves. Queue and
    // exchange must both exist before the bind, and consuming comes last.
    amqp_queue_declare(conn, *ch, View(queue), 0, 1, 0, 1, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
    amqp_exchange_declare(conn, *ch, View(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
    amqp_queue_bind(conn, *ch, View(queue), View(exchange), View(key), amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
    amqp_basic_qos(conn, *ch, 0, 1, 0);
    if (auto r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
    // The 1 is no-ack: the broker counts a message as delivered once it is sent, so no
    // acknowledgement is returned from here.
    amqp_basic_consume(conn, *ch, View(queue), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
    // Registering after the consume call loses nothing: early deliveries wait in the library until
    // this same thread gets to ReadOne.
    consumers.emplace(*ch, Consumer{std::move(h), asio::make_strand(handler_ex)});
    return Error();
  }

  void CloseConnection() {
    // Set even when the link is already dead, which is what stops further dialling.
    closed = true;
    if (dead) return;
    auto r = amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) log->Error(fmt::format("关闭Amqp连接错误{}", Describe(r)));
    MarkClosed();
  }
  // Leaves the same state as MarkDead but schedules no dial and logs no lost connection.
  void MarkClosed() {
    dead = true;
    dead_why = "connection closed";
    consumers.clear();
    channels.clear();
    open_count = 0;
  }

  // Runs fn on the worker and awaits its error.
  asio::awaitable<Error> Call(std::function<Error()> fn) {
    struct State {
      std::shared_ptr<engine::util::Event> done = engine::util::Event::Create();
      Error err;
    };
    // Shared between the job and the coroutine, so the job can still store its result if the
    // awaiting task is gone. err is written before the event is set.
    auto st = std::make_shared<State>();
    bool queued = Push([st, fn = std::move(fn)] {
      st->err = fn();
      st->done->Set();
    });
    if (!queued) co_return Error("Amqp连接已关闭");
    co_await st->done->Wait();
    co_return st->err;
  }
};

Result<std::unique_ptr<Amqp>> Amqp::NewAmqp(const std::string& host, int port, const std::string& user,
                                            const std::string& password, const std::string& vhost,
                                            std::shared_ptr<logger::Logger> log, asio::any_io_executor handler_ex) {
  auto w = std::make_shared<Worker>();
  w->log = std::move(log);
  w->handler_ex = std::move(handler_ex);
  auto fail = [](const std::string& why) { return Error(fmt::format("创建Amqp连接错误,{}", why)); };
  w->dial = Dial{host, port, user, password, vhost};
  auto c = Open(w->dial, timeval{30, 0});
  if (!c) return fail(c.error().text());
  w->conn = *c;
  w->wake = ::eventfd(0, EFD_CLOEXEC);
  // Returning here drops the last reference to the worker, whose destructor frees the connection.
  // The thread starts only once conn and wake are ready.
  if (w->wake < 0) return fail("eventfd failed");
  w->thread = std::thread([w] { w->Run(); });
  std::unique_ptr<Amqp> a(new Amqp());
  a->w_ = std::move(w);
  return a;
}

Amqp::~Amqp() { Close(); }

asio::awaitable<Error> Amqp::Send(std::string exchange, std::string key, std::string body) {
  auto w = w_;
  // The lambda's copy of w keeps the worker alive while the returned awaitable or its queued job
  // exists, even if the Amqp object goes first.
  return w->Call([w, exchange = std::move(exchange), key = std::move(key), body = std::move(body)] {
    return w->Publish(exchange, key, body);
  });
}

asio::awaitable<Error> Amqp::Message(std::string exchange, std::string key, std::string queue, Handler handler) {
  auto w = w_;
  return w->Call([w, exchange = std::move(exchange), key = std::move(key), queue = std::move(queue),
                  handler = std::move(handler)]() mutable {
    auto err = w->Consume(exchange, key, queue, handler);
    if (!err) w->specs.push_back({exchange, key, queue, std::move(handler)});
    return err;
  });
}

void Amqp::Close() {
  if (!w_) return;
  auto w = w_;
  // Push accepts the closing job once, so a second Close skips the join. The join waits for the
  // jobs queued earlier and then for the broker's answer to the close.
  if (w->Push([w] { w->CloseConnection(); }, true) && w->thread.joinable()) w->thread.join();
}

size_t Amqp::OpenChannels() const { return w_ ? w_->open_count.load() : 0; }

}  // namespace sdk::conn::rabbit
