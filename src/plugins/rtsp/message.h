#pragma once
// The RTSP wire codec, without sockets (RFC 2326): a parser that splits what a peer sends into
// requests or responses (head and body) and interleaved binary frames ("$", channel, 16-bit
// length; RFC 2326 10.12), in any split; plus the small helpers around a message's head.
// Every length from the peer is bounded before it is used.
#include "engine/util/buffer.h"
#include "engine/util/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugins::rtsp {

namespace util = engine::util;

// A request ("DESCRIBE rtsp://... RTSP/1.0") or a response ("RTSP/1.0 200 OK").
struct Message {
  bool response = false;
  std::string method;  // requests
  std::string uri;
  int status = 0;      // responses
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), empty when absent.
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  // CSeq as the peer sent it ("" when absent).
  std::string_view CSeq() const { return Header("CSeq"); }
};

struct InterleavedFrame {
  uint8_t channel = 0;
  util::Buffer payload;
};

struct ParserLimits {
  size_t maxHead = 16 << 10;
  size_t maxBody = 64 << 10;
  size_t maxHeaders = 64;
};

extern const util::Error ErrHeadTooLarge;    // "rtsp: message head too large"
extern const util::Error ErrBodyTooLarge;    // "rtsp: message body too large"
extern const util::Error ErrBadStartLine;    // "rtsp: malformed start line"
extern const util::Error ErrBadHeader;       // "rtsp: malformed header line"
extern const util::Error ErrBadContentLength;  // "rtsp: malformed Content-Length"

// Splits a peer's byte stream. A fault fails the parse for good (the connection must end).
class Parser {
 public:
  explicit Parser(ParserLimits l = {}) : limits_(l) {}
  using OnMessage = std::function<void(Message&&)>;
  using OnFrame = std::function<void(InterleavedFrame&&)>;
  util::Error Feed(std::span<const uint8_t> data, const OnMessage& on_message, const OnFrame& on_frame);

 private:
  // One item at the front of the pending bytes: its length, 0 when more bytes are needed.
  util::Result<size_t> One(std::span<const uint8_t> p, const OnMessage& on_message, const OnFrame& on_frame);

  ParserLimits limits_;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
  util::Error fault_;
};

// Parses a whole head (start line and header lines, without the blank line).
util::Result<Message> ParseHead(std::string_view head, size_t max_headers = 64);
// Encodes a message: start line, headers, Content-Length when there is a body, the body.
std::string Encode(const Message& m);

// rtsp://[user:password@]host[:port]/path?query → its parts (the path without its leading "/";
// user and password percent-decoded).
struct URL {
  std::string host;
  std::string port = "554";
  std::string path;
  std::string query;
  std::string user;
  std::string password;
  // path, with "?query" when there is one.
  std::string StreamPath() const { return query.empty() ? path : path + "?" + query; }
};
util::Result<URL> ParseURL(std::string_view url);
// The URL without its user:password@ part: what is sent to the server and may be logged.
std::string StripCredentials(std::string_view url);

// A Transport header (RFC 2326 12.39): the first transport entry we can serve.
struct Transport {
  bool tcp = false;
  bool unicast = true;
  bool record = false;
  std::optional<std::pair<int, int>> interleaved;
  std::optional<std::pair<int, int>> client_port;
  std::optional<std::pair<int, int>> server_port;
  std::string ssrc;
};
util::Result<Transport> ParseTransport(std::string_view header);

// Header and SDP values without the white space around them.
std::string_view Trim(std::string_view s);
bool IEquals(std::string_view a, std::string_view b);

}  // namespace plugins::rtsp
