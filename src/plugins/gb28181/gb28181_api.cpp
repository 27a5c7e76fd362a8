// The plugin's HTTP API: each handler reads its query parameters, validates them and makes one
// call into the running plugin.
#include "plugins/gb28181/gb28181_config.h"
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/ptz.h"
#include "plugins/gb28181/registry_json.h"
#include "plugins/gb28181/utils/gb_time.h"
#include "plugins/gb28181/utils/quote.h"

#include "engine/config/value.h"
#include "engine/http/reply.h"
#include "engine/stream_errors.h"
#include "engine/util/duration.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace plugins::gb28181 {

namespace asio = boost::asio;
using engine::http::Json;
using engine::http::ReturnError;

namespace api_detail {

// All five are exact in binary floating point, which lets API_play_forward compare the parsed
// speed for equality.
constexpr float kPlayScaleValues[] = {0.25f, 0.5f, 1.0f, 2.0f, 4.0f};

// Puts value first in the query when key is missing or empty (the reply reads the first one).
void DefaultQuery(http::Request& r, std::string_view key, const std::string& value) {
  // For key "interval" and value "5s", the query "id=7" becomes "interval=5s&id=7". An empty
  // "interval=" stays in the query, behind the default.
  if (!r.Query(key).empty()) return;
  std::string q = std::string(key) + "=" + value;
  if (!r.RawQuery.empty()) q += "&" + r.RawQuery;
  r.SetTarget(r.Path + "?" + q);
}

// "start-end" replaces start and end when it splits into exactly two parts.
void ApplyRange(const std::string& range, std::string& start, std::string& end) {
  // "100-200" gives 100 and 200, while "100" and "1-2-3" leave both values as they were. "-200"
  // does split, and sets start to empty.
  auto dash = range.find('-');
  if (dash == std::string::npos || range.find('-', dash + 1) != std::string::npos) return;
  start = range.substr(0, dash);
  end = range.substr(dash + 1);
}

// Succeeds only when the whole text is a number that fits T: empty text, "12a" and "+5" fail, and
// so does "300" for a uint8_t.
template <class T>
bool ParseDecimal(const std::string& s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The parser's error text of an unsigned decimal, as operators know it.
std::string ParseUintError(const std::string& s) {
  // Meant for text that already failed to parse as 32 bits. "4294967296" is all digits but one
  // above the maximum, so it is out of range, as are digits too long even for 64 bits; "12a" is
  // invalid syntax.
  uint64_t wide = 0;
  bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool range = digits && (!ParseDecimal(s, wide) || wide > UINT32_MAX);
  return "strconv.ParseUint: parsing " + utils::Quote(s) + (range ? ": value out of range" : ": invalid syntax");
}

Json RecordJSON(const Record& rec) {
  return Json{{"DeviceID", rec.DeviceID}, {"Name", rec.Name},         {"FilePath", rec.FilePath},
              {"Address", rec.Address},   {"StartTime", rec.StartTime}, {"EndTime", rec.EndTime},
              {"Secrecy", rec.Secrecy},   {"Type", rec.Type}};
}

Json PositionJSON(const Device& d) {
  auto f = d.Get();
  return Json{{"ID", d.ID},
              {"GpsTime", utils::FormatRFC3339Nano(f.GpsTime)},
              {"Longitude", f.Longitude},
              {"Latitude", f.Latitude}};
}

asio::awaitable<Json> DeviceList(std::shared_ptr<GB28181Plugin> rt) {
  std::vector<std::shared_ptr<Device>> list;
  for (auto& [id, d] : rt->Devices.Snapshot()) list.push_back(d);
  // Sorted by ID so that repeated replies list the devices in the same order.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  co_return Json::parse(DevicesJSON(list));
}

// A named device is reported however old its position is. Without an id, only devices whose GPS
// time lies within the configured Position.Interval are listed: at 60 s, a position 61 s old is
// left out.
asio::awaitable<Json> Positions(std::shared_ptr<GB28181Plugin> rt, std::string id) {
  Json out = Json::array();
  if (!id.empty()) {
    if (auto d = rt->Devices.Get(id)) out.push_back(PositionJSON(**d));
  } else {
    auto now = rt->Now();
    auto limit = rt->Config().Position.Interval;
    std::vector<std::pair<std::string, std::shared_ptr<Device>>> all = rt->Devices.Snapshot();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, d] : all) {
      if (now - d->Get().GpsTime <= limit) out.push_back(PositionJSON(*d));
    }
  }
  // No match is answered with JSON null, not with an empty array.
  if (out.empty()) out = nullptr;
  co_return out;
}

// The running plugin, or a reply saying there is none.
std::shared_ptr<GB28181Plugin> Running(const GB28181Config& conf, http::ResponseWriter& w, const http::Request& r) {
  // The returned pointer keeps the plugin alive across the handler's awaits. Null means the reply
  // has been written, so the caller must return without writing another.
  auto rt = conf.Runtime();
  if (!rt) ReturnError(5001, "gb28181 not started", w, r);
  return rt;
}

// The channel named by "id" and "channel", or a 4040 reply.
std::shared_ptr<Channel> ChannelOf(GB28181Plugin& rt, http::ResponseWriter& w, const http::Request& r) {
  std::string id = r.Query("id"), channel = r.Query("channel");
  // As with Running, a null result means the error reply is already written.
  auto c = rt.FindChannel(id, channel);
  if (!c) ReturnError(4040, "device " + utils::Quote(id) + " channel " + utils::Quote(channel) + " not found", w, r);
  return c;
}

}  // namespace api_detail

using namespace api_detail;

std::vector<engine::API> GB28181Config::APIs() {
  using engine::MakeAPI;
  return {
      MakeAPI("API_list", this, &GB28181Config::API_list),
      MakeAPI("API_records", this, &GB28181Config::API_records),
      MakeAPI("API_control", this, &GB28181Config::API_control),
      MakeAPI("API_ptz", this, &GB28181Config::API_ptz),
      MakeAPI("API_invite", this, &GB28181Config::API_invite),
      MakeAPI("API_bye", this, &GB28181Config::API_bye),
      MakeAPI("API_play_pause", this, &GB28181Config::API_play_pause),
      MakeAPI("API_play_resume", this, &GB28181Config::API_play_resume),
      MakeAPI("API_play_seek", this, &GB28181Config::API_play_seek),
      MakeAPI("API_play_forward", this, &GB28181Config::API_play_forward),
      MakeAPI("API_position", this, &GB28181Config::API_position),
      MakeAPI("API_get_position", this, &GB28181Config::API_get_position),
  };
}

asio::awaitable<void> GB28181Config::API_list(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  // Has to come before ReturnFetchValue, which is handed the same request and would otherwise see
  // no interval.
  DefaultQuery(r, "interval", "5s");
  // The fetch holds its own reference to the plugin, so the plugin lives for as long as the fetch
  // can be called.
  engine::http::Fetch fetch = [rt] { return DeviceList(rt); };
  co_await engine::http::ReturnFetchValue(std::move(fetch), w, r);
}

asio::awaitable<void> GB28181Config::API_records(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  std::string start = r.Query("startTime"), end = r.Query("endTime");
  // A well-formed range overrides startTime and endTime. It is applied before the check below, so
  // both ways of giving the times pass the same test.
  ApplyRange(r.Query("range"), start, end);
  for (auto& [name, text] : {std::pair{"startTime", &start}, std::pair{"endTime", &end}}) {
    if (!RecordTimeInRange(*text)) {
      ReturnError(4002, std::string(name) + " parameter is invalid", w, r);
      co_return;
    }
  }
  auto res = co_await rt->QueryRecord(*c, std::move(start), std::move(end));
  if (!res) {
    ReturnError(5000, res.error().text(), w, r);
    co_return;
  }
  auto list = std::move(*res);
  // Records with equal start times keep the order in which the query returned them.
  std::stable_sort(list.begin(), list.end(), [](const Record& a, const Record& b) { return a.StartTime < b.StartTime; });
  Json out = Json::array();
  for (auto& rec : list) out.push_back(RecordJSON(rec));
  co_await engine::http::ReturnValue(std::move(out), w, r);
}

asio::awaitable<void> GB28181Config::API_control(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  std::string ptzcmd = r.Query("ptzcmd");
  int code = co_await rt->Control(*c, std::move(ptzcmd));
  // The result of the command appears only in the text; the reply's own code is 0 whatever Control
  // returned.
  ReturnError(0, fmt::format("control code:{}", code), w, r);
}

asio::awaitable<void> GB28181Config::API_ptz(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  // The 8-bit type sets the accepted range: 0 to 255 pass, while "256", "-1" or a missing speed is
  // answered with 4002.
  uint8_t speeds[3] = {};
  const char* names[3] = {"hSpeed", "vSpeed", "zSpeed"};
  for (int i = 0; i < 3; ++i) {
    if (!ParseDecimal(r.Query(names[i]), speeds[i])) {
      ReturnError(4002, std::string(names[i]) + " parameter is invalid", w, r);
      co_return;
    }
  }
  std::string cmd = r.Query("cmd");
  // Speeds and command are checked before the channel is looked up, so a bad command gives 4002
  // even when the channel doesn't exist.
  auto ptz = toPtzStrByCmdName(cmd, speeds[0], speeds[1], speeds[2]);
  if (!ptz) {
    ReturnError(4002, "invalid ptz cmd " + utils::Quote(cmd), w, r);
    co_return;
  }
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  int code = co_await rt->Control(*c, *ptz);
  // A device that took the command is a success, not an HTTP 400.
  ReturnError(code == 200 ? 0 : code, "device received", w, r);
}

asio::awaitable<void> GB28181Config::API_invite(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  InviteOptions opt;
  opt.StreamPath = r.Query("streamPath");
  uint16_t media_port = 0;
  // A missing or unusable port, such as "65536", is not an error; the option then keeps its
  // default.
  if (ParseDecimal(r.Query("mediaPort"), media_port)) opt.MediaPort = media_port;
  opt.dump = r.Query("dump");
  std::string start = r.Query("startTime"), end = r.Query("endTime");
  ApplyRange(r.Query("range"), start, end);
  // Bad or missing times make a live invite.
  if (opt.Validate(start, end)) opt.Start = opt.End = 0;
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  // Only live invites are turned away here while the channel is not idle; playback goes on to
  // Invite in any state.
  if (opt.IsLive() && c->State.load() != kStateIdle) {
    ReturnError(304, "live stream already exists", w, r);
    co_return;
  }
  // Invite gives a status and an error, and both count: a status of 200 can still come with an
  // error, so the error is examined first.
  auto res = co_await rt->Invite(c, opt);
  int code = res.first;
  engine::util::Error err = res.second;
  if (err) {
    // A duplicate publish is recognised by its error value or by its text, since the media
    // receiver may report it as plain text. Together with 200 it is answered as 304; every other
    // error becomes 5000.
    if (code == 200 && (err.Is(engine::ErrDuplicatePublish) || err.text() == "Duplicate Publish")) {
      ReturnError(304, "playback stream already exists", w, r);
    } else {
      ReturnError(5000, err.text(), w, r);
    }
  } else if (code == 200) {
    ReturnError(0, "ok", w, r);
  } else {
    ReturnError(5000, fmt::format("invite return code {}", code), w, r);
  }
}

asio::awaitable<void> GB28181Config::API_bye(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  std::string path = r.Query("streamPath");
  int code = co_await rt->Bye(*c, path);
  // The outcome of the Bye is readable only in the text, as the reply's code is 0 for any result.
  ReturnError(0, fmt::format("bye code:{}", code), w, r);
}

asio::awaitable<void> GB28181Config::API_play_pause(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  std::string path = r.Query("streamPath");
  // The channel lookup above only decides whether the request is accepted; the stream to pause is
  // found by its path alone.
  int code = co_await rt->Pause(path);
  ReturnError(0, fmt::format("pause code:{}", code), w, r);
}

asio::awaitable<void> GB28181Config::API_play_resume(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  std::string path = r.Query("streamPath");
  // Like pausing, this works on the stream path and uses the channel only as a check that it
  // exists.
  int code = co_await rt->Resume(path);
  ReturnError(0, fmt::format("resume code:{}", code), w, r);
}

asio::awaitable<void> GB28181Config::API_play_seek(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  std::string text = r.Query("second");
  uint32_t second = 0;
  // Takes whole seconds of up to 32 bits. On failure the same text goes to ParseUintError, which
  // tells a value too large from one that is no number.
  if (!ParseDecimal(text, second)) {
    ReturnError(4002, "second parameter is invalid: " + ParseUintError(text), w, r);
    co_return;
  }
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  std::string path = r.Query("streamPath");
  int code = co_await rt->PlayAt(path, second);
  ReturnError(0, fmt::format("play code:{}", code), w, r);
}

asio::awaitable<void> GB28181Config::API_play_forward(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  float speed = 0;
  // The speed must parse completely and equal one of the listed values: "0.5" and "1.0" pass, "3"
  // and "2x" are refused.
  bool ok = ParseDecimal(r.Query("speed"), speed) &&
            std::find(std::begin(kPlayScaleValues), std::end(kPlayScaleValues), speed) != std::end(kPlayScaleValues);
  if (!ok) {
    ReturnError(4002, "speed parameter is invalid, should be one of 0.25,0.5,1,2,4", w, r);
    co_return;
  }
  auto c = ChannelOf(*rt, w, r);
  if (!c) co_return;
  std::string path = r.Query("streamPath");
  int code = co_await rt->PlayForward(path, speed);
  ReturnError(0, fmt::format("playforward code:{}", code), w, r);
}

asio::awaitable<void> GB28181Config::API_position(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  // A duration that doesn't parse is not refused; the configured value takes its place further
  // down.
  auto expires = engine::util::ParseDuration(r.Query("expires"));
  auto interval = engine::util::ParseDuration(r.Query("interval"));
  // Both go out as whole seconds in 32 bits; the subscription's end is now + expires.
  constexpr Duration kMaxSeconds = std::chrono::seconds(UINT32_MAX);
  for (auto& [name, d] : {std::pair{"expires", &expires}, std::pair{"interval", &interval}}) {
    // Checks only values that did parse. Zero and exactly 4294967295 s are allowed; a negative or
    // longer duration is answered with 4002 before it can overflow the sums made from it.
    if (*d && (**d < Duration::zero() || **d > kMaxSeconds)) {
      ReturnError(4002, std::string(name) + " parameter is invalid", w, r);
      co_return;
    }
  }
  const auto& pos = rt->Config().Position;
  std::string id = r.Query("id");
  auto d = rt->Devices.Get(id);
  if (!d) {
    ReturnError(4040, "device " + utils::Quote(id) + "  not found", w, r);
    co_return;
  }
  Duration exp = expires ? *expires : pos.Expires;
  Duration every = interval ? *interval : pos.Interval;
  // Holding the device by its own shared pointer keeps it alive during the wait, even if it leaves
  // the registry meanwhile.
  auto dev = *d;
  int code = co_await dev->MobilePositionSubscribe(id, exp, every);
  ReturnError(0, fmt::format("mobileposition code:{}", code), w, r);
}

asio::awaitable<void> GB28181Config::API_get_position(http::ResponseWriter& w, http::Request& r) {
  auto rt = Running(*this, w, r);
  if (!rt) co_return;
  // The configured interval is written out as duration text because it goes into the query string
  // like a value sent by the client.
  DefaultQuery(r, "interval", engine::config::FormatDuration(rt->Config().Position.Interval));
  // The id is copied into the fetch, so later calls don't depend on the request object.
  engine::http::Fetch fetch = [rt, id = r.Query("id")] { return Positions(rt, id); };
  co_await engine::http::ReturnFetchValue(std::move(fetch), w, r);
}

}  // namespace plugins::gb28181
