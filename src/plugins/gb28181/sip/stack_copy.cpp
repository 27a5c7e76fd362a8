/*
 * Turns a parsed sofia-sip message into plain records whose strings own their bytes, so a record
 * outlives both the message and the scratch memory. CopyRequest and CopyResponse open a Home
 * first, pass it to the helpers that render headers as text, and release it on return. A header
 * that is absent leaves its field at the default, so callers see gaps as empty values and not as
 * errors.
 */
#include "plugins/gb28181/sip/stack_copy.h"

#include <sofia-sip/auth_digest.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nta.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/url.h>

#include <strings.h>

namespace plugins::gb28181::sip {

namespace {

// Scratch memory for one copy; everything is copied into std::string before it goes.
class Home {
 public:
  Home() { su_home_init(h_); }
  ~Home() { su_home_deinit(h_); }
  su_home_t* get() { return h_; }

 private:
  // An array of one, so that h_ decays to the pointer the su_home calls take.
  su_home_t h_[1]{};
};

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// The field value of a header as it arrived ("Name: value\r\n" → "value").
std::optional<std::string> RawValue(msg_common_t const* c) {
  // Without the header's raw bytes there is nothing to cut the value from; the caller then picks
  // its own fallback.
  if (!c->h_data || c->h_len == 0) return std::nullopt;
  std::string_view line(static_cast<const char*>(c->h_data), c->h_len);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(colon + 1));
}

std::string Unquote(const char* s) {
  std::string v = Str(s);
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  // Backslash escapes inside the quotes stay as they are.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

Address CopyAddress(su_home_t* home, sip_addr_t const* a) {
  Address out;
  if (!a) return out;
  out.display = Unquote(a->a_display);
  // A URL of invalid type is still rendered when it has a host; with neither, uri stays empty.
  if (a->a_url[0].url_type != url_invalid || a->a_url[0].url_host) out.uri = Str(url_as_string(home, a->a_url));
  return out;
}

std::string HeaderValue(su_home_t* home, void const* h) {
  if (!h) return {};
  return Str(sip_header_as_string(home, static_cast<sip_header_t const*>(h)));
}

std::optional<std::string> CopyExpires(su_home_t* home, sip_t const* sip) {
  if (sip->sip_expires) {
    // The raw text comes first so that the value is passed on as the sender wrote it; rendering
    // the parsed header is the fallback.
    if (auto v = RawValue(sip->sip_expires->ex_common)) return v;
    return HeaderValue(home, sip->sip_expires);
  }
  // A value the parser refused sits among the erroneous headers under its name. The list also
  // holds surplus copies of single headers in their own classes, which have no name field.
  for (sip_error_t const* e = sip->sip_error; e; e = e->er_next) {
    if (e->er_common->h_class->hc_hash != msg_error_hash) continue;
    if (e->er_name && strcasecmp(e->er_name, "Expires") == 0) {
      if (auto v = RawValue(e->er_common)) return v;
      // Empty but present: the header was there and its text could not be recovered, which differs
      // from the nullopt below for no header.
      return std::string();
    }
  }
  return std::nullopt;
}

// Gives nullopt without the header, but a record with empty fields when the header has no
// parameters or they fail to parse. Callers can thus tell "no credentials sent" from "unusable
// credentials". Just the first Authorization header is read.
std::optional<DigestCredentials> CopyAuthorization(su_home_t* home, sip_t const* sip) {
  auto* au = sip->sip_authorization;
  if (!au) return std::nullopt;
  DigestCredentials out;
  if (au->au_params) {
    auth_response_t ar{};
    // The library reads ar_size to learn the size of the structure, so it is set before the call.
    ar.ar_size = sizeof(ar);
    if (auth_digest_response_get(home, &ar, au->au_params) >= 0) {
      out.username = Str(ar.ar_username);
      out.realm = Str(ar.ar_realm);
      out.nonce = Str(ar.ar_nonce);
      out.uri = Str(ar.ar_uri);
      out.response = Str(ar.ar_response);
      out.algorithm = Str(ar.ar_algorithm);
    }
  }
  return out;
}

std::string MessageText(su_home_t* home, msg_t* msg) {
  size_t len = 0;
  char* s = msg_as_string(home, msg, nullptr, 0, &len);
  // The explicit length keeps text after a zero byte in the body, and the copy is made while home
  // still owns s.
  return s ? std::string(s, len) : std::string();
}

}  // namespace

Request CopyRequest(msg_t* msg, sip_t const* sip, std::string source, std::string destination,
                    std::string transport) {
  Home home;
  Request r;
  r.source = std::move(source);
  r.destination = std::move(destination);
  r.transport = std::move(transport);
  if (sip->sip_request) {
    r.method = Str(sip->sip_request->rq_method_name);
    // rq_url is an array inside the request line, so it needs no null check of its own.
    r.uri_host = Str(sip->sip_request->rq_url->url_host);
  }
  if (sip->sip_from) {
    r.from = CopyAddress(home.get(), sip->sip_from);
    r.from_user = Str(sip->sip_from->a_url->url_user);
    r.from_tag = Str(sip->sip_from->a_tag);
  }
  if (sip->sip_to) r.to = CopyAddress(home.get(), sip->sip_to);
  if (sip->sip_call_id) r.call_id = Str(sip->sip_call_id->i_id);
  if (sip->sip_cseq) r.cseq = sip->sip_cseq->cs_seq;
  r.expires = CopyExpires(home.get(), sip);
  r.authorization = CopyAuthorization(home.get(), sip);
  if (sip->sip_content_type) r.content_type = Str(sip->sip_content_type->c_type);
  // The body is taken by length, not up to a zero byte, so binary content stays whole.
  if (sip->sip_payload && sip->sip_payload->pl_data) {
    r.body.assign(sip->sip_payload->pl_data, sip->sip_payload->pl_len);
  }
  r.text = MessageText(home.get(), msg);
  return r;
}

// The status is a separate argument because a response can come without a parsed message; the
// record then carries the status alone.
Response CopyResponse(msg_t* msg, sip_t const* sip, int status) {
  Home home;
  Response r;
  r.status = status;
  if (!sip) return r;
  if (sip->sip_status) r.phrase = Str(sip->sip_status->st_phrase);
  // True for a response the stack made up itself, such as a timeout, and not one received from the
  // peer.
  r.local = msg && nta_is_internal_msg(msg);
  // HeaderValue takes null, so a missing From or To becomes an empty string without a check here.
  r.from = HeaderValue(home.get(), sip->sip_from);
  r.to = HeaderValue(home.get(), sip->sip_to);
  if (sip->sip_call_id) r.call_id = Str(sip->sip_call_id->i_id);
  if (sip->sip_content_type) r.content_type = Str(sip->sip_content_type->c_type);
  if (sip->sip_payload && sip->sip_payload->pl_data) {
    r.body.assign(sip->sip_payload->pl_data, sip->sip_payload->pl_len);
  }
  if (msg) r.text = MessageText(home.get(), msg);
  return r;
}

}  // namespace plugins::gb28181::sip
