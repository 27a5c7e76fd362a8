#pragma once
// FLVViewer: one HTTP-FLV or WebSocket-FLV viewer. Playback hands it each tag; it frames the tag
// for its transport (a chunk, a WebSocket message, or nothing) and gives it to its TagSender.
#include "engine/subscriber.h"
#include "plugins/flv/tag_sender.h"

#include <array>
#include <vector>

namespace plugins::flv {

enum class Framing : uint8_t {
  Raw,        // HTTP/1.0: the body as it is
  Chunked,    // HTTP/1.1 chunked transfer
  WebSocket,  // one binary message per tag
};

// The kind of an FLV tag for the sender: sequence headers and script data are never skipped;
// video key frames are where skipping ends.
TagKind KindOf(std::span<const asio::const_buffer> tag);

class FLVViewer : public engine::Subscriber {
 public:
  FLVViewer(std::shared_ptr<TagSender> sender, Framing framing) : sender_(std::move(sender)), framing_(framing) {}

  asio::awaitable<util::Error> OnFLV(const engine::FLVFrame& f) override;
  // Frames one message and hands it to the sender (cork: it may wait for the next one).
  util::Error SendMessage(std::span<const asio::const_buffer> msg, TagKind kind, bool cork = false);
  TagSender& Sender() { return *sender_; }

 private:
  std::shared_ptr<TagSender> sender_;
  Framing framing_;
  std::vector<asio::const_buffer> bufs_;
  std::array<uint8_t, 20> head_{};
};

// The FLV file header (with its first previous-tag size) announcing the kinds present.
std::array<uint8_t, 13> FileHeader(bool audio, bool video);

}  // namespace plugins::flv
