#pragma once
// The RTMP wire codec, without sockets: the handshake blocks (simple and digest forms), a chunk
// parser (bytes in any split, whole messages out) and the chunk header writer that frames an
// outgoing message around its body without copying it.
#include "engine/util/buffer.h"
#include "engine/util/bytes_pool.h"
#include "engine/util/error.h"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace plugins::rtmp {

namespace util = engine::util;
namespace asio = boost::asio;

inline constexpr size_t kHandshakeSize = 1536;

// Message type IDs.
enum MsgType : uint8_t {
  kSetChunkSize = 1,
  kAbort = 2,
  kAck = 3,
  kUserControl = 4,
  kWindowAckSize = 5,
  kSetPeerBandwidth = 6,
  kAudio = 8,
  kVideo = 9,
  kDataAMF3 = 15,
  kCommandAMF3 = 17,
  kDataAMF0 = 18,
  kCommandAMF0 = 20,
};

// Chunk stream IDs we send on.
inline constexpr uint32_t kCSControl = 2, kCSCommand = 3, kCSAudio = 4, kCSVideo = 6;

// S0+S1+S2 answering C0+C1 (1537 bytes). A C1 that carries a client digest (the form Flash
// players and ffmpeg send) gets a digest S1 and an S2 signed for that digest; any other gets
// the simple answer, S2 echoing C1.
util::Result<std::vector<uint8_t>> ServerHandshake(std::span<const uint8_t> c0c1);
// C0+C1 of a client (simple form).
std::vector<uint8_t> ClientHello();
// True when c1 holds a valid client digest (either layout).
bool HasClientDigest(std::span<const uint8_t> c1);

struct Message {
  uint8_t type = 0;
  uint32_t timestamp = 0;  // ms, absolute
  uint32_t streamID = 0;
  uint32_t csid = 0;
  util::Buffer body;
};

// Splits the incoming byte stream into messages. The peer's Set Chunk Size applies from the next
// chunk on (the message still reaches the caller). Faults (a chunk stream continued before it
// began, a message over maxMessage, a chunk size out of range) fail for good.
class ChunkParser {
 public:
  explicit ChunkParser(util::BytesPool pool, size_t maxMessage = 16 << 20) : pool_(std::move(pool)), max_(maxMessage) {}
  // Consumes data; each complete message goes to on (in order). An error ends the parse.
  util::Error Feed(std::span<const uint8_t> data, const std::function<void(Message&&)>& on);
  uint32_t ChunkSize() const { return chunk_; }

 private:
  struct Stream {
    bool started = false;
    uint8_t type = 0;
    uint32_t length = 0;
    uint32_t delta = 0;
    uint32_t timestamp = 0;
    uint32_t streamID = 0;
    bool extended = false;
    util::Buffer body;
    size_t got = 0;
  };
  // Parses one chunk at the front of p; 0 when more bytes are needed.
  util::Result<size_t> One(std::span<const uint8_t> p, const std::function<void(Message&&)>& on);

  util::BytesPool pool_;
  size_t max_;
  uint32_t chunk_ = 128;
  std::map<uint32_t, Stream> streams_;
  std::vector<uint8_t> pending_;
  util::Error fault_;
};

// Frames messages for sending: header bytes are kept inside the writer, the body is referenced.
// Gather() returns [header, body piece, chunk header, body piece, ...]; valid until the next call.
class ChunkWriter {
 public:
  void SetChunkSize(uint32_t n) { chunk_ = n; }
  uint32_t ChunkSize() const { return chunk_; }
  std::span<const asio::const_buffer> Gather(uint32_t csid, uint8_t type, uint32_t timestamp, uint32_t streamID,
                                             std::span<const asio::const_buffer> body);
  std::span<const asio::const_buffer> Gather(uint32_t csid, uint8_t type, uint32_t timestamp, uint32_t streamID,
                                             std::span<const uint8_t> body) {
    const asio::const_buffer b(body.data(), body.size());
    return Gather(csid, type, timestamp, streamID, std::span<const asio::const_buffer>(&b, 1));
  }

 private:
  uint32_t chunk_ = 128;
  std::vector<uint8_t> heads_;
  std::vector<asio::const_buffer> out_;
};

// Bodies of protocol control messages.
std::vector<uint8_t> U32Body(uint32_t v);
std::vector<uint8_t> PeerBandwidthBody(uint32_t v, uint8_t limit);
std::vector<uint8_t> UserControlBody(uint16_t event, uint32_t v, std::span<const uint8_t> extra = {});

}  // namespace plugins::rtmp
