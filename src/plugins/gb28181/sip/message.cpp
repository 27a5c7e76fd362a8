/*
 * Turns outgoing SIP records into wire text and looks up their headers by name without regard to
 * case. Get and Set work on the first match, while ToString writes the headers in their stored
 * order.
 */
#include "plugins/gb28181/sip/message.h"

#include <strings.h>

namespace plugins::gb28181::sip {

std::string Address::ToString() const {
  if (display.empty()) return "<" + uri + ">";
  return "\"" + display + "\" <" + uri + ">";
}

namespace {
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string OutgoingRequest::Get(std::string_view name) const {
  for (auto& h : headers) {
    if (SameName(h.name, name)) return h.value;
  }
  return {};
}

// Replaces the first match in place, keeping its position and spelling; an unknown name goes to
// the end.
void OutgoingRequest::Set(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (SameName(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

std::string OutgoingRequest::ToString() const {
  std::string out;
  out.reserve(256 + body.size());
  out += method;
  out += ' ';
  out += request_uri;
  out += " SIP/2.0\r\n";
  for (auto& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // Counted from the body, so callers must not add a Content-Length themselves.
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace plugins::gb28181::sip
