#include "engine/util/resolve.h"

#include "engine/util/event.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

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
    lookup->result = {ec, std::move(r)};
    lookup->done->Set();
  });
  if (!co_await lookup->done->WaitFor(timeout)) co_return Resolved{asio::error::timed_out, {}};
  co_return lookup->result;
}

}  // namespace engine::util
