#include "engine/http/reply.h"

#include "engine/util/duration.h"

#include <charconv>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace engine::http {

namespace {
void EmitYaml(YAML::Emitter& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      out << YAML::BeginMap;
      for (auto& [k, e] : v.items()) {
        out << YAML::Key << k << YAML::Value;
        EmitYaml(out, e);
      }
      out << YAML::EndMap;
      break;
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (auto& e : v) EmitYaml(out, e);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      bool plain = !s.empty() && s.find_first_of(":#{}[],&*!|>'\"%@`\n") == std::string::npos;
      if (plain) {
        auto j = Json::parse(s, nullptr, false);
        plain = j.is_discarded();
      }
      if (plain && (s == "null" || s == "~" || s == "yes" || s == "no" || s == "on" || s == "off" || s == "y" || s == "n"))
        plain = false;
      if (plain) {
        out << s;
      } else {
        out << YAML::DoubleQuoted << s;
      }
      break;
    }
    case Json::value_t::null: out << YAML::Null; break;
    default: out << v.dump(); break;
  }
}
}  // namespace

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
  YAML::Emitter out;
  out.SetIndent(4);
  EmitYaml(out, v);
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  return std::string(out.c_str()) + "\n";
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
  Error(w, message, StatusOfCode(code));
}

namespace {
asio::awaitable<Json> Const(Json v) { co_return v; }

std::chrono::nanoseconds IntervalOf(const Request& r) {
  auto d = util::ParseDuration(r.Query("interval"));
  if (!d || d->count() <= 0) return std::chrono::seconds(1);
  return *d;
}
}  // namespace

asio::awaitable<void> ReturnValue(Json value, ResponseWriter& w, Request& r) {
  auto v = std::make_shared<Json>(std::move(value));
  co_await ReturnFetchValue([v]() { return Const(*v); }, w, r);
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
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      w.Write(std::string_view(buf, std::size_t(res.ptr - buf)));
    } else {
      w.Write(v.dump());
    }
  } else {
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

asio::awaitable<util::Error> SSE::WriteJSON(const Json& v) { co_return co_await Write(EncodeJSON(v)); }

asio::awaitable<util::Error> SSE::WriteYAML(const Json& v) {
  std::string text;
  try {
    text = EncodeYAML(v);
  } catch (const std::exception& e) {
    co_return util::Error(e.what());
  }
  co_return co_await Write(text);
}

}  // namespace engine::http
