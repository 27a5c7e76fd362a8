#pragma once
// The steps pullers and pushers share: running a step on the connection's strand, the URLs and
// transports of SETUP, opening a connection with OPTIONS, and where the credentials come from.
#include "plugins/rtsp/auth.h"
#include "plugins/rtsp/client_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

namespace plugins::rtsp::client_detail {

template <class T>
asio::awaitable<T> OnStrand(asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> a) {
  co_return co_await asio::co_spawn(strand, std::move(a), asio::use_awaitable);
}

// A medium's URL: its control attribute against the base (RFC 2326 C.1.1).
std::string ControlURL(const std::string& base, const std::string& control);
// The channels a SETUP answer gave, or the ones we asked for.
std::pair<uint8_t, uint8_t> Channels(const Message& answer, int asked);
// One header for a request (built outside the co_await: GCC 12 cannot take a braced list of
// string literals into a coroutine's parameters).
Headers Header(std::string name, std::string value);
// The Transport of RTP over the RTSP connection on channels ch and ch + 1.
std::string Interleaved(int ch);
// Dials and asks OPTIONS (whose answer only tells the server's methods).
asio::awaitable<util::Error> Open(ClientConn& c, const URL& u, const Credentials& who, const std::string& url);
// The URL's credentials when it has them, else the given ones.
Credentials CredentialsOf(const URL& u, const Credentials& given);

}  // namespace plugins::rtsp::client_detail
