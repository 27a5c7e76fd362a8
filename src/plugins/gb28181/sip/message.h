#pragma once
// Plain SIP records exchanged with the stack: what the plugin reads from a request or an answer
// and what it asks the stack to send. No stack type appears here; everything is copied text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugins::gb28181::sip {

struct Header {
  std::string name;
  std::string value;
};

// A name-addr without header parameters (no tag).
struct Address {
  std::string display;  // unquoted; empty when absent
  std::string uri;      // "sip:user@host:port", URI parameters kept

  // "\"display\" <uri>" or "<uri>".
  std::string ToString() const;
  bool empty() const { return uri.empty(); }
};

// The digest parameters of an Authorization header, unquoted.
struct DigestCredentials {
  std::string username;
  std::string realm;
  std::string nonce;
  std::string uri;
  std::string response;
  std::string algorithm;
};

// An incoming request, copied out of the stack.
struct Request {
  std::string method;
  std::string uri_host;  // host of the request URI
  Address from;
  std::string from_user;  // user part of the From URI; empty when it has none
  std::string from_tag;
  Address to;
  std::string call_id;
  uint32_t cseq = 0;
  std::optional<std::string> expires;  // the Expires value as received, unparsed
  std::optional<DigestCredentials> authorization;
  std::string content_type;
  std::string body;
  std::string source;       // sender's "ip:port"
  std::string destination;  // "host:port" it reached
  std::string transport;    // "UDP" or "TCP"
  std::string text;         // the whole request, for log lines
};

// An answer to an incoming request. Headers are written verbatim, in order.
struct Reply {
  int status = 200;
  std::string phrase;  // may be empty: the status line then carries no reason phrase
  std::string to_tag;  // when set, the To header of the answer carries this tag
  std::vector<Header> headers;
  std::string body;  // sent without Content-Type unless headers name one
};

// A request for the stack to send. Headers are written verbatim, in order; the stack adds only
// its Via and Content-Length.
struct OutgoingRequest {
  std::string method;
  std::string request_uri;
  std::vector<Header> headers;
  std::string body;
  std::string transport;    // "udp" or "tcp" (case ignored)
  std::string destination;  // "host:port" the request is sent to
  // INVITE: when no final answer came by then, the request is cancelled and completes with a
  // local 408. Zero waits for the stack's own timers.
  std::chrono::milliseconds answer_within{0};

  // The value of the first header of that name (case ignored), or empty.
  std::string Get(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  // The request as text (without the Via the stack adds), for logs and the stack's parser.
  std::string ToString() const;
};

// A final answer to an outgoing request, copied out of the stack.
struct Response {
  int status = 0;
  std::string phrase;
  bool local = false;  // made by the stack itself (time-out, transport failure)
  std::string from;    // header values as received, parameters included
  std::string to;
  std::string call_id;
  std::string content_type;
  std::string body;
  std::string text;
};

}  // namespace plugins::gb28181::sip
