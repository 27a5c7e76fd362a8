/*
 * Resolves names and opens TCP connections under time limits. DialWithin first awaits
 * ResolveWithin, then races the connection attempt against a timer. Failures come back as values:
 * an error code from the look-up, a readable Error from the dial.
 */
#include "engine/util/resolve.h"

#include "engine/util/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine::util {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Resolved> ResolveWithin(std::string host, std::string port, std::chrono::steady_clock::duration timeout) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex) {}
    tcp::resolver resolver;
    std::shared_ptr<Event> done = Event::Create();
    Resolved result;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  // The handler keeps the look-up alive when the wait below gives up first.
  lookup->resolver.async_resolve(host, port, [lookup](error_code ec, tcp::resolver::results_type r) {
    // Stored before the event is set, because the waiter reads it as soon as it wakes.
    lookup->result = {ec, std::move(r)};
    lookup->done->Set();
  });
  if (!co_await lookup->done->WaitFor(timeout)) co_return Resolved{asio::error::timed_out, {}};
  co_return lookup->result;
}

asio::awaitable<Error> DialWithin(tcp::socket& sock, std::string proto, std::string host, std::string port,
                                  std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto [rec, eps] = co_await ResolveWithin(host, port, timeout);
  if (rec) co_return Error(proto + ": resolve " + host + ": " + rec.message());
  // The timer starts after the look-up with the full timeout again, so a 5 s limit allows about 10
  // s in all. The resolved addresses are tried in turn under this one timer.
  asio::steady_timer timer(sock.get_executor(), timeout);
  // Whichever finishes first cancels the other; index 1 means the timer won.
  auto r = co_await (asio::async_connect(sock, eps, tuple) || timer.async_wait(tuple));
  if (r.index() == 1) co_return Error(proto + ": connect " + host + ":" + port + " timed out");
  if (auto [ec, ep] = std::get<0>(r); ec) co_return Error(proto + ": connect " + host + ":" + port + ": " + ec.message());
  // Failing to set the option does not fail the dial.
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return Error();
}

}  // namespace engine::util
