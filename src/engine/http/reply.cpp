/*
 * Turns a JSON value or an error into the reply the client asked for. An exact event-stream Accept
 * header is looked at first and starts a loop that fetches, encodes and flushes one event per
 * interval; otherwise the format query picks YAML, a JSON envelope or the bare value. Bodies are
 * encoded in full before the first write, because that write fixes the status at 200 and an
 * encoding failure could no longer change it.
 */
#include "engine/http/reply.h"

#include "engine/util/duration.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace engine::http {

namespace {
// Text that a YAML reader would take as something other than this string needs quotes.
bool NeedsQuotes(const std::string& s) {
  // Unquoted, an empty text would read as null and outer blanks would be lost.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return true;
  if (s.find_first_of(":#{}[],&*!|>'\"%@`\n\t\\") != std::string::npos || s.front() == '-' || s.front() == '?') return true;
  static const char* const kWords[] = {"null", "Null", "NULL", "~", "true", "True", "TRUE", "false", "False", "FALSE",
                                       "yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
                                       "y", "Y", "n", "N", ".inf", ".nan"};
  for (auto* w : kWords) {
    if (s == w) return true;
  }
  // A text that parses as a JSON number, such as 1e3, gets quotes; 1.2.3 does not parse and stays
  // plain. The false argument makes a failed parse return a discarded value instead of throwing.
  auto j = Json::parse(s, nullptr, false);
  return !j.is_discarded() && j.is_number();
}

// Quoted strings use the JSON form, which YAML reads as a double-quoted scalar. The replace
// handler puts a substitute character for invalid UTF-8 where dump would otherwise throw.
std::string Scalar(const Json& v) {
  if (v.is_null()) return "null";
  if (!v.is_string()) return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto& s = v.get_ref<const std::string&>();
  return NeedsQuotes(s) ? v.dump(-1, ' ', false, Json::error_handler_t::replace) : s;
}

// Empty containers are left out because they are written inline as {} or [].
bool Nested(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void EmitYaml(std::string& out, const Json& v, std::size_t indent);

// Writes what follows "key:" on the same line, or starts a new line and goes four columns deeper
// for a filled container.
void EmitValue(std::string& out, const Json& v, std::size_t indent) {
  if (v.is_object() && v.empty()) {
    out += " {}\n";
  } else if (v.is_array() && v.empty()) {
    out += " []\n";
  } else if (Nested(v)) {
    out += "\n";
    EmitYaml(out, v, indent + 4);
  } else {
    out += " " + Scalar(v) + "\n";
  }
}

// Block style with four-space indentation; sequence items of maps continue two columns in.
void EmitYaml(std::string& out, const Json& v, std::size_t indent) {
  std::string pad(indent, ' ');
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Keys get the same quoting as values, so a key such as 8080 or on stays a string.
      out += pad + Scalar(Json(it.key())) + ":";
      EmitValue(out, it.value(), indent);
    }
  } else if (v.is_array()) {
    for (auto& e : v) {
      if (e.is_object() && !e.empty()) {
        std::string item;
        EmitYaml(item, e, indent + 2);
        // The item was rendered with indent + 2 blanks before its first key; those are cut and
        // replaced by the padding and "- ", which are equally wide. At indent 4 both take 6
        // columns, so the later keys line up with the first.
        out += pad + "- " + item.substr(indent + 2);
      } else if (Nested(e)) {
        out += pad + "-\n";
        EmitYaml(out, e, indent + 4);
      } else {
        out += pad + "- " + (e.is_object() ? "{}" : e.is_array() ? "[]" : Scalar(e)) + "\n";
      }
    }
  } else {
    out += pad + Scalar(v) + "\n";
  }
}
}  // namespace

// The order of the tests matters: 4041 gives 404 only because its range comes before the general
// one, while 4050 and 5000 give 400 and 5001 gives 500.
int StatusOfCode(int code) {
  if (code == 0) return 200;
  if (code == 304) return 304;
  if (code >= 4040 && code <= 4049) return 404;
  if (code < 5001) return 400;
  return 500;
}

std::string EncodeJSON(const Json& v) {
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size() + 1);
  // These three characters occur in JSON text only inside strings, so replacing them in the
  // finished dump keeps it valid.
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

std::string EncodeYAML(const Json& v) {
  // EmitYaml loops over the elements and would give an empty text for an empty container.
  if (v.is_object() && v.empty()) return "{}\n";
  if (v.is_array() && v.empty()) return "[]\n";
  std::string out;
  EmitYaml(out, v, 0);
  return out;
}

void ReturnError(int code, std::string_view message, ResponseWriter& w, const Request& r) {
  if (r.Query("format") == "json") {
    Json e{{"code", code}, {"msg", message}};
    std::string body;
    try {
      body = EncodeJSON(e);
    } catch (const std::exception& ex) {
      body = EncodeJSON(Json{{"code", 5001}, {"msg", ex.what()}});
    }
    w.Write(body);
    return;
  }
  // For code 304 the text is written here, but the server's writer drops it when it finishes the
  // reply.
  Error(w, message, StatusOfCode(code));
}

namespace {
asio::awaitable<Json> Const(Json v) { co_return v; }

// An interval that does not parse, or is zero or negative, becomes one second; 20ms is raised to
// 100ms.
std::chrono::nanoseconds IntervalOf(const Request& r) {
  auto d = util::ParseDuration(r.Query("interval"));
  if (!d || d->count() <= 0) return std::chrono::seconds(1);
  // Each event collects and encodes a whole summary: a client must not make that a busy loop.
  return std::max<std::chrono::nanoseconds>(*d, std::chrono::milliseconds(100));
}
}  // namespace

// Every fetch returns a copy of the one stored value, so an event-stream client gets the same
// value again at each interval.
asio::awaitable<void> ReturnValue(Json value, ResponseWriter& w, Request& r) {
  auto v = std::make_shared<Json>(std::move(value));
  // Built before the co_await: g++ 12 may destroy temporaries of a co_await expression twice.
  Fetch fetch = [v]() { return Const(*v); };
  co_await ReturnFetchValue(std::move(fetch), w, r);
}

asio::awaitable<void> ReturnFetchValue(Fetch fetch, ResponseWriter& w, Request& r) {
  std::string format = r.Query("format");
  if (r.Header.Get("Accept") == "text/event-stream") {
    auto interval = IntervalOf(r);
    SSE sse(w, r.Ctx);
    auto next = util::Clock::now();
    while (true) {
      Json v = co_await fetch();
      util::Error err = format == "yaml" ? co_await sse.WriteYAML(v) : co_await sse.WriteJSON(v);
      if (err) break;
      // Deadlines advance from the start time and not from the end of a send: with a 1 s interval,
      // a fetch that takes 300 ms leaves a wait of 700 ms.
      next += interval;
      if (co_await r.Ctx.WaitFor(next - util::Clock::now())) break;
    }
    co_return;
  }
  Json v = co_await fetch();
  if (format == "yaml") {
    w.Header().Set("Content-Type", "text/yaml");
    std::string body;
    try {
      body = EncodeYAML(v);
    } catch (const std::exception& e) {
      Error(w, e.what(), 500);
      co_return;
    }
    w.Write(body);
  } else if (format == "json") {
    w.Header().Set("Content-Type", "application/json");
    std::string body;
    try {
      // The envelope is built inside the try as well; a failure becomes code 5001 in the body,
      // still with status 200.
      body = EncodeJSON(Json{{"code", 0}, {"data", v}, {"msg", "ok"}});
    } catch (const std::exception& e) {
      body = EncodeJSON(Json{{"code", 5001}, {"msg", e.what()}});
    }
    w.Write(body);
  } else if (v.is_number() || v.is_string()) {
    w.Header().Set("Content-Type", "text/plain");
    if (v.is_string()) {
      w.Write(v.get_ref<const std::string&>());
    } else if (v.is_number_float()) {
      char buf[64];
      // Gives the shortest text that reads back as the same double, so 2.0 is sent as 2, where
      // dump would write 2.0.
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      w.Write(std::string_view(buf, std::size_t(res.ptr - buf)));
    } else {
      w.Write(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  } else {
    // Without a known format, objects, arrays, booleans and null are sent as bare JSON, with no
    // envelope.
    w.Header().Set("Content-Type", "application/json");
    std::string body;
    try {
      body = EncodeJSON(v);
    } catch (const std::exception& e) {
      Error(w, e.what(), 500);
      co_return;
    }
    w.Write(body);
  }
}

// Sets the headers at once, so it must be built before the first flush sends them. The writer is
// held by reference and must outlive this object.
SSE::SSE(ResponseWriter& w, util::Context ctx) : w_(w), ctx_(std::move(ctx)) {
  auto& h = w_.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  h.Set("Access-Control-Allow-Origin", "*");
}

asio::awaitable<util::Error> SSE::Write(std::string_view data) {
  if (ctx_.Done()) co_return ctx_.Cause();
  std::string ev;
  ev.reserve(data.size() + 8);
  ev += "data: ";
  ev += data;
  ev += "\n\n";
  w_.Write(ev);
  co_return co_await w_.Flush();
}

asio::awaitable<util::Error> SSE::WriteJSON(const Json& v) {
  // The text is a local because Write takes a view that must stay valid while the flush is
  // suspended.
  std::string text = EncodeJSON(v);
  co_return co_await Write(text);
}

asio::awaitable<util::Error> SSE::WriteYAML(const Json& v) {
  std::string text;
  try {
    text = EncodeYAML(v);
  } catch (const std::exception& e) {
    // The error makes the event loop in ReturnFetchValue stop.
    co_return util::Error(e.what());
  }
  co_return co_await Write(text);
}

}  // namespace engine::http
