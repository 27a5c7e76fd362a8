#pragma once
// What the plugin needs from the rest of the media engine, as narrow interfaces so that the
// signalling runs (and is tested) before the engine pieces are wired in.
#include "engine/util/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace plugins::gb28181 {

// The engine's stream registry as the plugin sees it.
class StreamHooks {
 public:
  virtual ~StreamHooks() = default;
  // True when a stream of that path exists.
  virtual bool Exists(const std::string& path) = 0;
  // Asks the stream of that path to close when it exists and is not closed.
  virtual void Close(const std::string& path) = 0;
  // Sets or clears the paused mark of the stream of that path, when one exists.
  virtual void SetPaused(const std::string& path, bool paused) = 0;
  // An opaque identity of the stream now under path (the one close events name), 0 for none.
  virtual uintptr_t Identity(const std::string&) { return 0; }
};

// The PS receiver bound on the shared media port.
struct ReceiveOptions {
  std::string stream_path;
  std::string dump;       // dump directory, empty for none
  std::string port_setting;  // "tcp:58200" or "udp:58200"
  uint32_t ssrc = 0;
  bool playback = false;  // playback streams close 10 s after their last viewer or when idle
  std::string peer_host;  // the device's address: known by it when it sends another SSRC
};

class MediaReceiver {
 public:
  virtual ~MediaReceiver() = default;
  // Routes RTP of ssrc on the media port to a new PS publisher of the stream path. An error
  // (e.g. "Duplicate Publish") when it cannot.
  // Awaitable: binding publishes a stream, which waits on the stream's task.
  virtual boost::asio::awaitable<engine::util::Error> Receive(ReceiveOptions opts) = 0;
  // True while the media port has ssrc in use (bound to a stream or announced by a connection).
  virtual bool HasSSRC(uint32_t) { return false; }
};

}  // namespace plugins::gb28181
