/*
 * Runs a sofia-sip transaction agent on a thread of its own and bridges it to coroutines and other
 * threads. Work enters as closures queued under a mutex; an eventfd wakes the loop, which runs
 * them. Incoming messages reach OnStateless, which copies a request out, calls the handler and
 * then opens a stack transaction if an answer was given or may still come. Outgoing requests
 * become client transactions whose final answer reaches OnResponse and finishes the AgentPending
 * the coroutine waits on. Start must succeed before work is accepted, and Stop fails whatever is
 * still waiting.
 */
#include "plugins/gb28181/sip/agent.h"

#include "plugins/gb28181/sip/stack_copy.h"

#include "engine/util/event.h"
#include "engine/util/text.h"

#include <sofia-sip/msg_addr.h>
#include <sofia-sip/nta.h>
#include <sofia-sip/nta_tport.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport.h>
#include <sofia-sip/tport_tag.h>

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

extern "C" {
extern su_log_t nta_log[];
extern su_log_t tport_log[];
}

namespace plugins::gb28181::sip {

// One awaited client transaction; finished once from the SIP thread.
struct AgentPending {
  std::shared_ptr<engine::util::Event> ev = engine::util::Event::Create();
  std::mutex mu;
  std::optional<Result<Response>> result;

  // The first result wins. After OnGiveUp stored its 408, the device's 487 still reaches
  // OnResponse, and that second Finish is dropped here.
  void Finish(Result<Response> r) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result.emplace(std::move(r));
    }
    // Set after the result is stored, because the woken coroutine dereferences the result without
    // testing it.
    ev->Set();
  }
};

namespace {

// sofia-sip needs su_init before other calls. Start, SetStackLogger and ParseRequest each go
// through this flag, since whichever comes first must do it.
std::once_flag g_su_init;

std::string FormatSockaddr(const su_addrinfo_t* ai) {
  if (!ai || !ai->ai_addr) return {};
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (ai->ai_addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ai->ai_addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return {};
}

StackLogger g_stack_logger;
std::mutex g_stack_logger_mu;

// A line over 1023 bytes is cut by the buffer. The logger runs with the mutex held, so it must not
// call SetStackLogger, which takes the same one.
void StackLog(void*, char const* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view line(buf);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lk(g_stack_logger_mu);
  if (g_stack_logger) g_stack_logger(3, line);
}

}  // namespace

struct Agent::Impl : std::enable_shared_from_this<Agent::Impl> {
  AgentOptions opts;
  RequestHandler handler;

  std::thread thread;
  su_root_t* root = nullptr;
  nta_agent_t* agent = nullptr;
  int efd = -1;
  su_wait_t wait[1]{};

  // Guards queue and running. The SIP thread fills root and efd before it sets running under this
  // lock, so whoever sees running true here may use both.
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool running = false;
  bool stopping = false;  // SIP thread only: set once the loop ended

  // One open client transaction. The stack holds the raw pointer as its callback argument, so once
  // the transaction exists the record may be freed only through Forget, together with the
  // transaction and the timer.
  struct Outgoing {
    Impl* impl;
    std::shared_ptr<AgentPending> p;
    nta_outgoing_t* orq = nullptr;
    su_timer_t* give_up = nullptr;  // bounds the wait of an INVITE for its final answer
    std::string cancel;             // the CANCEL of that INVITE, without its Via
    std::string route;
    std::string peer;
    bool own_via = false;  // the INVITE carried our Via, and so does its CANCEL
    bool reliable = false;
  };

  // The timer and the transaction go before the record, as both would otherwise call back with a
  // dangling pointer. Taking the record out of the outgoing set is left to the caller.
  static void Forget(Outgoing* o) {
    if (o->give_up) su_timer_destroy(o->give_up);
    nta_outgoing_destroy(o->orq);
    delete o;
  }

  // Only provisional answers came: the caller gets 408 now, the device a CANCEL, and the
  // transaction lives on until the INVITE's own final answer (487) arrives.
  static void OnGiveUp(su_root_magic_t*, su_timer_t*, su_timer_arg_t* arg) {
    auto* o = reinterpret_cast<Outgoing*>(arg);
    Response r;
    r.status = 408;
    r.phrase = "Request Timeout";
    r.local = true;
    o->p->Finish(std::move(r));
    if (!o->reliable) {
      nta_outgoing_cancel(o->orq);
      return;
    }
    // Over TCP the stack ends the INVITE transaction with its own CANCEL, so the device's 487
    // would never be acknowledged: send the CANCEL beside the transaction, on the INVITE's branch.
    msg_t* sent = nta_outgoing_getrequest(o->orq);
    sip_t const* s = sent ? sip_object(sent) : nullptr;
    tport_t* via = o->own_via ? o->impl->PeerTport(o->peer) : nullptr;
    // A CANCEL finds its INVITE by the Via branch. With via, the saved text already carries the
    // INVITE's own Via; otherwise the branch the stack chose is read from the request it sent.
    if (via) {
      o->impl->SendStateless(o->cancel, o->route, nullptr, via);
    } else if (s && s->sip_via && s->sip_via->v_branch) {
      o->impl->SendStateless(o->cancel, o->route, s->sip_via->v_branch);
    }
    if (sent) msg_destroy(sent);
  }
  // Lets Run fail the callers still waiting when the loop ends.
  std::set<Outgoing*> outgoing;  // SIP thread only

  // ACKs of 2xx answers to INVITEs, kept for 64 x T1 by Call-ID and CSeq number: the device
  // resends its 200 until an ACK reaches it, and each resent 200 gets the ACK again.
  struct SentAck {
    std::string text;
    std::string route;
    std::string peer;  // key of the device's listening transport
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, SentAck> acks;  // SIP thread only

  static std::string AckKey(std::string_view call_id, uint32_t cseq) {
    return std::string(call_id) + "/" + std::to_string(cseq);
  }

  // Expired entries are swept here, so the map shrinks only when another ACK is sent. The
  // transport is kept as a key, not a pointer, because ForgetPeerTports may release it in the
  // meantime.
  void RememberAck(const OutgoingRequest& req, const std::string& text, const std::string& route) {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(acks, [&](const auto& kv) { return kv.second.until < now; });
    std::string cseq = req.Get("CSeq");
    uint32_t n = 0;
    // Parsing stops at the space: "20 ACK" gives 20. An ACK has the number of its INVITE, so the
    // CSeq of a resent 200 leads to the same key.
    std::from_chars(cseq.data(), cseq.data() + cseq.size(), n);
    acks[AckKey(req.Get("Call-ID"), n)] = SentAck{text, route, PeerKey(req), now + opts.t1x64};
  }

  // A 2xx to an INVITE whose transaction already ended: the ACK went missing.
  bool ResendAck(const sip_t* sip) {
    // The CSeq method of an answer names the request it belongs to, so answers to other methods
    // are turned away here.
    if (!sip->sip_status || !sip->sip_cseq || !sip->sip_call_id || sip->sip_cseq->cs_method != sip_method_invite) {
      return false;
    }
    int status = sip->sip_status->st_status;
    if (status < 200 || status >= 300) return false;
    auto it = acks.find(AckKey(sip->sip_call_id->i_id, sip->sip_cseq->cs_seq));
    // An unknown or expired key still counts as handled; the answer is then dropped without
    // sending anything.
    if (it == acks.end() || it->second.until < std::chrono::steady_clock::now()) return true;
    SendStateless(it->second.text, it->second.route, nullptr, PeerTport(it->second.peer));
    return true;
  }

  // Sends a request that opens no transaction; false when the stack refused it.
  // With `via`, the text carries its Via and leaves through that transport.
  bool SendStateless(const std::string& text, const std::string& route, const char* branch = nullptr,
                     tport_t* via = nullptr) {
    // The text goes through the stack's parser first; anything that does not come out as a request
    // is refused.
    msg_t* m = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
    if (!m || !sip_object(m) || !sip_object(m)->sip_request) {
      if (m) msg_destroy(m);
      return false;
    }
    // No callback is given, so nobody hears of an answer. The user-Via tag keeps the stack from
    // putting a Via of its own above the one already in the text.
    nta_outgoing_t* orq = nta_outgoing_mcreate(agent, nullptr, nullptr, URL_STRING_MAKE(route.c_str()), m,
                                               TAG_IF(branch, NTATAG_BRANCH_KEY(branch)),
                                               TAG_IF(via, NTATAG_TPORT(via)), TAG_IF(via, NTATAG_USER_VIA(1)),
                                               TAG_END());
    if (!orq) return false;
    // The value -1 is a marker and not an object, so it must not be destroyed, but it counts as
    // sent just like a real handle.
    if (orq != reinterpret_cast<nta_outgoing_t*>(-1)) nta_outgoing_destroy(orq);
    return true;
  }

  // The transaction of a request being handled. Until the handler returns, an answer is only
  // recorded; then the stack's transaction is made (or not, when nobody answers or keeps it).
  struct Sink : ServerTx::Sink {
    std::weak_ptr<Impl> impl;
    std::mutex mu;
    bool in_callback = true;
    std::optional<Reply> pending;
    // Tells the destructor that an answer was handed over, so that the transaction is not
    // destroyed a second time from there.
    bool delivered = false;
    nta_incoming_t* irq = nullptr;  // read and written on the SIP thread only

    void Deliver(Reply reply) override {
      std::lock_guard lk(mu);
      delivered = true;
      // No stack transaction exists yet at this point; OnStateless sends the recorded answer once
      // the handler has returned.
      if (in_callback) {
        pending = std::move(reply);
        return;
      }
      if (auto i = impl.lock()) {
        // The closure holds the sink itself, because the last ServerTx may be gone before the SIP
        // thread gets to run it.
        auto self = std::static_pointer_cast<Sink>(shared_from_this_sink());
        i->Post([self, reply = std::move(reply)]() mutable {
          if (!self->irq) return;
          SendReply(self->irq, reply);
          nta_incoming_destroy(self->irq);
          self->irq = nullptr;
        });
      }
    }
    ~Sink() override {
      if (irq && !delivered) {
        // Kept and then abandoned: the stack answers it with 500 as it goes.
        if (auto i = impl.lock()) {
          // The pointer is copied out, as the sink no longer exists when the closure runs. The
          // destructor may run on any thread, hence the detour through Post.
          auto* q = irq;
          i->Post([q] { nta_incoming_destroy(q); });
        }
      }
    }
    // Filled by OnStateless right after construction; Deliver needs it to make an owning pointer
    // to itself.
    std::weak_ptr<Sink> weak_self;
    std::shared_ptr<Sink> shared_from_this_sink() { return weak_self.lock(); }
  };

  // Runs on the SIP thread. Whenever the answer cannot be built or sent, the sender gets a plain
  // 500 instead of silence.
  static void SendReply(nta_incoming_t* irq, const Reply& r) {
    msg_t* m = nta_incoming_create_response(irq, r.status, r.phrase.c_str());
    if (!m) {
      nta_incoming_treply(irq, SIP_500_INTERNAL_SERVER_ERROR, TAG_END());
      return;
    }
    sip_t* s = sip_object(m);
    // A To header that already has a tag belongs to an existing dialog and must keep it, so the
    // reply's tag is used only where none is present.
    if (!r.to_tag.empty() && s->sip_to && !s->sip_to->a_tag) sip_to_tag(msg_home(m), s->sip_to, r.to_tag.c_str());
    for (auto& h : r.headers) {
      std::string line = h.name + ": " + h.value;
      sip_add_tl(m, s, SIPTAG_UNKNOWN_STR(line.c_str()), TAG_END());
    }
    if (!r.body.empty()) sip_add_tl(m, s, SIPTAG_PAYLOAD_STR(r.body.c_str()), TAG_END());
    if (nta_incoming_mreply(irq, m) < 0) {
      nta_incoming_treply(irq, SIP_500_INTERNAL_SERVER_ERROR, TAG_END());
    }
  }

  // The test and the push share one lock with Stop, so nothing can enter the queue or write to efd
  // after running was cleared.
  bool Post(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (!running) return false;
    queue.push_back(std::move(fn));
    uint64_t one = 1;
    // The eventfd adds up its writes. Three posts before the loop wakes leave a count of 3, which
    // one read resets, and one RunQueue then runs all three closures.
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
    return true;
  }

  static int OnWake(su_root_magic_t*, su_wait_t*, su_wakeup_arg_t* arg) {
    auto* self = reinterpret_cast<Impl*>(arg);
    uint64_t v;
    // Reading resets the counter, without which the descriptor would stay readable and the loop
    // would spin. It comes before RunQueue: a closure posted in between signals again, while the
    // reverse order could swallow its wake-up.
    [[maybe_unused]] auto n = ::read(self->efd, &v, sizeof v);
    self->RunQueue();
    return 0;
  }

  // The queue is swapped out so that closures run without the lock; one that calls Post would
  // otherwise deadlock.
  void RunQueue() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard lk(mu);
      q.swap(queue);
    }
    for (auto& fn : q) fn();
  }

  // The listening transport each device's REGISTER arrived on, by "transport/peer host". With
  // a wildcard address the stack listens once per interface and would otherwise send from any of
  // them; a device must hear from the address it registered with. SIP thread only.
  std::map<std::string, tport_t*> peer_tports;
  // Going over this limit empties the whole map, the newest entry included. Requests to those
  // devices then leave by the stack's own choice until they register again.
  static constexpr size_t kMaxPeerTports = 65536;

  static std::string PeerKey(std::string_view transport, std::string_view host_port) {
    auto colon = host_port.rfind(':');
    return engine::util::ToLower(transport) + "/" + std::string(host_port.substr(0, colon));
  }

  void RememberPeerTport(msg_t* msg, const sip::Request& req) {
    tport_t* tp = nta_incoming_transport(agent, nullptr, msg);
    if (!tp) return;
    // A message over TCP arrives on a connection, whose parent is the listening transport. The
    // parent is kept because it outlives the single connection.
    tport_t* primary = tport_is_primary(tp) ? tp : tport_parent(tp);
    if (primary) {
      auto& slot = peer_tports[PeerKey(req.transport, req.source)];
      if (slot != primary) {
        // Each map entry owns one reference: the old transport gives its reference back before the
        // new one takes its own.
        if (slot) tport_unref(slot);
        slot = tport_ref(primary);
      }
      // A flood of REGISTERs from made-up addresses must not grow this without end.
      if (peer_tports.size() > kMaxPeerTports) ForgetPeerTports();
    }
    // Releases the reference nta_incoming_transport gave out; the map's reference is separate.
    tport_unref(tp);
  }

  static std::string ViaOf(tport_t* tp) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kAlnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string branch = "z9hG4bK";
    // The array size counts the closing zero byte, so one is taken off and the index stays within
    // 0 to 61.
    for (int i = 0; i < 16; ++i) branch += kAlnum[rng() % (sizeof kAlnum - 1)];
    const tp_name_t* n = tport_name(tp);
    std::string host = n->tpn_host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const std::string proto = engine::util::ToUpper(n->tpn_proto ? n->tpn_proto : "udp");
    return "SIP/2.0/" + proto + " " + host + ":" + n->tpn_port + ";rport;branch=" + branch;
  }

  void ForgetPeerTports() {
    for (auto& [key, tp] : peer_tports) tport_unref(tp);
    peer_tports.clear();
  }

  static std::string PeerKey(const OutgoingRequest& req) {
    return PeerKey(req.transport.empty() ? "udp" : req.transport, req.destination);
  }

  // The pointer comes without a reference of its own, so it is good only on the SIP thread and
  // until the map changes. Null leaves the choice of transport to the stack.
  tport_t* PeerTport(const std::string& key) const {
    auto it = peer_tports.find(key);
    return it == peer_tports.end() ? nullptr : it->second;
  }

  std::string Transport(msg_t* msg) {
    tport_t* tp = nta_incoming_transport(agent, nullptr, msg);
    std::string out = tp && tport_is_tcp(tp) ? "TCP" : "UDP";
    if (tp) tport_unref(tp);
    return out;
  }

  // Built from the options and not from the message, so each request shows the same configured
  // address whichever interface it came in on.
  std::string Destination() const {
    return (opts.public_host.empty() ? opts.listen_host : opts.public_host) + ":" + std::to_string(opts.port);
  }

  static int OnStateless(nta_agent_magic_t* magic, nta_agent_t* a, msg_t* msg, sip_t* sip) {
    auto* self = reinterpret_cast<Impl*>(magic);
    if (sip && !sip->sip_request && self->ResendAck(sip)) {
      msg_destroy(msg);
      return 0;
    }
    // An ACK must never be answered, so it ends here along with answers that ResendAck did not
    // take.
    if (!sip || !sip->sip_request || sip->sip_request->rq_method == sip_method_ack ||
        sip->sip_request->rq_method == sip_method_cancel) {
      // Stray answers and ACKs; a CANCEL has nothing to cancel here.
      msg_destroy(msg);
      return 0;
    }
    sip::Request req = CopyRequest(msg, sip, FormatSockaddr(msg_addrinfo(msg)), self->Destination(), self->Transport(msg));
    // Only a REGISTER updates the map; other requests do not move a device to another transport.
    if (sip->sip_request->rq_method == sip_method_register) self->RememberPeerTport(msg, req);

    auto sink = std::make_shared<Sink>();
    sink->weak_self = sink;
    sink->impl = self->weak_from_this();
    ServerTx tx(sink);
    // An exception must not travel up through the stack's C frames. An answer given before the
    // throw is still sent below.
    try {
      if (self->handler) self->handler(req, tx);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sip handler ended by exception: %s\n", e.what());
    }
    // Held until the function returns. A Deliver on another thread waits here until in_callback is
    // false and irq is stored, and then takes the posting path.
    std::lock_guard lk(sink->mu);
    sink->in_callback = false;
    // Three outcomes: answered during the call, so reply and finish; no other holder of tx, so
    // nobody can answer any more; or a copy was kept, so the transaction stays open in the sink.
    if (sink->pending) {
      nta_incoming_t* irq = nta_incoming_create(a, nullptr, msg, sip, TAG_END());
      if (!irq) return 0;
      SendReply(irq, *sink->pending);
      nta_incoming_destroy(irq);
      sink->pending.reset();
    } else if (tx.Holders() == 1) {
      msg_destroy(msg);  // no answer at all
    } else {
      sink->irq = nta_incoming_create(a, nullptr, msg, sip, TAG_END());
    }
    return 0;
  }

  static int OnResponse(nta_outgoing_magic_t* magic, nta_outgoing_t* orq, sip_t const* sip) {
    auto* o = reinterpret_cast<Outgoing*>(magic);
    // Without a message, as after a time-out, the status comes from the transaction itself.
    // Provisional answers below 200 leave the request waiting.
    int status = sip && sip->sip_status ? sip->sip_status->st_status : nta_outgoing_status(orq);
    if (status < 200) return 0;
    msg_t* msg = nta_outgoing_getresponse(orq);
    Response r = CopyResponse(msg, sip, status);
    if (msg) msg_destroy(msg);
    // Removed from the set first and freed last, since Finish still needs the record.
    o->impl->outgoing.erase(o);
    o->p->Finish(std::move(r));
    Forget(o);
    return 0;
  }

  // Runs on the SIP thread for both Request and Send; ack selects the path without a transaction.
  // Each path either finishes p or leaves that to OnResponse, OnGiveUp or Run, as a coroutine is
  // waiting on it.
  void StartRequest(const std::shared_ptr<AgentPending>& p, const OutgoingRequest& req, bool ack) {
    // Closures still queued when the loop ended are run once more by Run and get this error
    // instead of opening new transactions.
    if (stopping || !agent) {
      p->Finish(Error("sip agent stopped"));
      return;
    }
    // Through the transport the device registered on, our own Via names that transport's
    // address: the stack would name its first interface's.
    tport_t* via = PeerTport(PeerKey(req));
    OutgoingRequest sent = req;
    // The Via goes in front of the caller's headers, and only into the copy; req stays as the
    // caller built it.
    if (via) sent.headers.insert(sent.headers.begin(), Header{"Via", ViaOf(via)});
    std::string text = sent.ToString();
    msg_t* m = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
    sip_t* s = m ? sip_object(m) : nullptr;
    if (!s || !s->sip_request) {
      if (m) msg_destroy(m);
      p->Finish(Error("malformed request"));
      return;
    }
    std::string route = "sip:" + req.destination + ";transport=" + engine::util::ToLower(req.transport.empty() ? "udp" : req.transport);
    if (ack) {
      // This parse only checked the text; SendStateless makes a message of its own.
      msg_destroy(m);
      if (!SendStateless(text, route, nullptr, via)) {
        p->Finish(Error("send " + req.method + " to " + req.destination + " failed"));
        return;
      }
      RememberAck(req, text, route);
      // An empty Response stands for success, since no answer to an ACK exists. Send reads only
      // the error part.
      p->Finish(Response{});
      return;
    }
    auto* o = new Outgoing{this, p};
    nta_outgoing_t* orq = nta_outgoing_mcreate(agent, &OnResponse, reinterpret_cast<nta_outgoing_magic_t*>(o),
                                               URL_STRING_MAKE(route.c_str()), m, TAG_IF(via, NTATAG_TPORT(via)),
                                               TAG_IF(via, NTATAG_USER_VIA(1)), TAG_END());
    if (!orq) {
      delete o;
      p->Finish(Error("send " + req.method + " to " + req.destination + " failed"));
      return;
    }
    o->orq = orq;
    outgoing.insert(o);
    if (req.answer_within.count() > 0) {
      OutgoingRequest cancel{.method = "CANCEL", .request_uri = req.request_uri};
      // A CANCEL must repeat the INVITE's URI and these headers to match it. They are taken from
      // sent, which includes our Via; a header that is absent is left out.
      for (const char* h : {"Via", "Max-Forwards", "Route", "From", "To", "Call-ID"}) {
        if (auto v = sent.Get(h); !v.empty()) cancel.headers.push_back({h, v});
      }
      auto cseq = req.Get("CSeq");
      // "20 INVITE" becomes "20 CANCEL": same number, other method.
      cancel.headers.push_back({"CSeq", cseq.substr(0, cseq.find(' ')) + " CANCEL"});
      o->cancel = cancel.ToString();
      o->route = route;
      o->peer = PeerKey(req);
      o->own_via = via != nullptr;
      o->reliable = engine::util::ToLower(req.transport) == "tcp";
      o->give_up = su_timer_create(su_root_task(root), 0);
      if (o->give_up) {
        su_timer_set_interval(o->give_up, &OnGiveUp, reinterpret_cast<su_timer_arg_t*>(o),
                              static_cast<su_duration_t>(req.answer_within.count()));
      }
    }
  }

  Error Bind(const char* transport) {
    std::string url;
    const std::string& host = opts.public_host.empty() ? opts.listen_host : opts.public_host;
    url = "sip:" + host + ":" + std::to_string(opts.port);
    if (!opts.public_host.empty() && opts.public_host != opts.listen_host) url += ";maddr=" + opts.listen_host;
    url += std::string(";transport=") + transport;
    int rc = nta_agent_add_tport(agent, URL_STRING_MAKE(url.c_str()), TPTAG_UDP_RMEM(4 * 1024 * 1024),
                                 TPTAG_QUEUESIZE(1000), TAG_END());
    if (rc < 0) return Error(std::string("listen ") + transport + " " + opts.listen_host + ":" + std::to_string(opts.port) + ": " + std::strerror(errno));
    return Error();
  }

  // The whole life of the SIP thread: set up, report through started, loop, tear down. When the
  // agent cannot be created, running stays false, the loop is skipped and the same teardown
  // follows.
  void Run(std::promise<ListenResult>& started) {
    ListenResult res;
    root = su_root_create(nullptr);
    efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (root && efd >= 0) {
      su_wait_create(wait, efd, SU_WAIT_IN);
      su_root_register(root, wait, &OnWake, reinterpret_cast<su_wakeup_arg_t*>(this), 0);
      // The -1 address creates the agent without any transport. Bind adds UDP and TCP afterwards,
      // so that each can fail with its own error.
      agent = nta_agent_create(root, reinterpret_cast<url_string_t const*>(-1), &OnStateless,
                               reinterpret_cast<nta_agent_magic_t*>(this), NTATAG_UDP_MTU(65535),
                               NTATAG_SIP_T1X64(static_cast<unsigned>(opts.t1x64.count())), NTATAG_SERVER_RPORT(2),
                               NTATAG_USE_NAPTR(0), NTATAG_USE_SRV(0), TAG_END());
    }
    if (!agent) {
      res.udp = res.tcp = Error("sip agent could not be created");
    } else {
      res.udp = Bind("udp");
      res.tcp = Bind("tcp");
    }
    {
      // Set before started is fulfilled, so Post works as soon as Start returns.
      std::lock_guard lk(mu);
      running = agent != nullptr;
    }
    started.set_value(res);
    if (agent) su_root_run(root);

    // Set before the last RunQueue. Late answers to open requests can still go out, as the agent
    // exists, while queued new requests fail.
    stopping = true;
    RunQueue();
    for (auto* o : std::set<Outgoing*>(outgoing)) {
      o->p->Finish(Error("sip agent stopped"));
      Forget(o);
    }
    outgoing.clear();
    // Transport references, transactions and timers must be released before the agent, and the
    // agent before its root. The eventfd is closed last, after the root stopped watching it.
    ForgetPeerTports();
    if (agent) nta_agent_destroy(agent);
    agent = nullptr;
    if (root) {
      if (efd >= 0) su_root_unregister(root, wait, &OnWake, reinterpret_cast<su_wakeup_arg_t*>(this));
      su_root_destroy(root);
    }
    root = nullptr;
    if (efd >= 0) ::close(efd);
    efd = -1;
  }
};

Agent::Agent(AgentOptions opts, RequestHandler handler) : opts_(std::move(opts)), impl_(std::make_shared<Impl>()) {
  impl_->opts = opts_;
  impl_->handler = std::move(handler);
}

Agent::~Agent() { Stop(); }

// Blocks until both binds were tried, which keeps the promise on this stack frame valid for the
// thread. An Agent is started once: stopping is never cleared, and assigning over a joinable
// thread would end the process.
Agent::ListenResult Agent::Start() {
  std::call_once(g_su_init, [] { su_init(); });
  std::promise<ListenResult> started;
  auto fut = started.get_future();
  impl_->thread = std::thread([impl = impl_.get(), &started] { impl->Run(started); });
  return fut.get();
}

void Agent::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->running) {
      auto* root = impl_->root;
      // The loop must be broken from its own thread, so the break is queued like other work,
      // behind what was posted earlier. Pushing it directly and clearing running happen under one
      // lock, so nothing can follow it.
      impl_->queue.push_back([root] { su_root_break(root); });
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(impl_->efd, &one, sizeof one);
      impl_->running = false;
    }
  }
  // Joined without the lock, which the SIP thread takes in RunQueue. Stop must therefore not be
  // called from the SIP thread, which cannot join itself.
  impl_->thread.join();
  std::lock_guard lk(impl_->mu);
  impl_->queue.clear();
}

bool Agent::Post(std::function<void()> fn) { return impl_->Post(std::move(fn)); }

boost::asio::awaitable<Result<Response>> Agent::Request(OutgoingRequest req) {
  auto p = std::make_shared<AgentPending>();
  auto* impl = impl_.get();
  // The coroutine and the closure share p, so a canceled wait leaves the SIP thread a valid object
  // to finish. The transaction itself runs on.
  if (!impl_->Post([impl, p, req = std::move(req)] { impl->StartRequest(p, req, false); })) {
    co_return Error("sip agent stopped");
  }
  bool done = co_await p->ev->Wait();
  if (!done) co_return Error("sip request canceled");
  std::lock_guard lk(p->mu);
  co_return std::move(*p->result);
}

// Completes once the stack has taken the request, not when the device has received it. A resent
// 200 later triggers the ACK again without the caller's help.
boost::asio::awaitable<Error> Agent::Send(OutgoingRequest req) {
  auto p = std::make_shared<AgentPending>();
  auto* impl = impl_.get();
  if (!impl_->Post([impl, p, req = std::move(req)] { impl->StartRequest(p, req, true); })) {
    co_return Error("sip agent stopped");
  }
  bool done = co_await p->ev->Wait();
  if (!done) co_return Error("sip request canceled");
  std::lock_guard lk(p->mu);
  co_return p->result->error();
}

void Agent::SetStackLogger(StackLogger logger, int level) {
  std::call_once(g_su_init, [] { su_init(); });
  {
    std::lock_guard lk(g_stack_logger_mu);
    g_stack_logger = std::move(logger);
  }
  for (su_log_t* log : {nta_log, tport_log, su_log_default}) {
    su_log_redirect(log, &StackLog, nullptr);
    su_log_set_level(log, static_cast<unsigned>(level));
  }
}

Result<Request> ParseRequest(std::string_view text, std::string source, std::string transport) {
  std::call_once(g_su_init, [] { su_init(); });
  msg_t* m = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
  if (!m) return Error("malformed request");
  sip_t* s = sip_object(m);
  if (!s || !s->sip_request) {
    msg_destroy(m);
    return Error("malformed request");
  }
  // The strings are copied before the message is destroyed. No socket is involved, so the
  // destination is a fixed text.
  Request r = CopyRequest(m, s, std::move(source), "127.0.0.1:5060", std::move(transport));
  msg_destroy(m);
  return r;
}

}  // namespace plugins::gb28181::sip
