/*
 * Turns what a driver reports into JSON text and sends it to the platform. WritePoints does the
 * most work: it decodes each field's tag, scales and range-checks numbers, and gathers the
 * surviving values by tag id. Points, events and run logs then pass through Encode and SendData,
 * which chooses between RabbitMQ and MQTT. UpdateNode goes through the API instead, and the Log
 * methods post to MQTT whatever the send method is.
 */
#include "sdk/conn/mqtt/mqtt.h"
#include "sdk/conn/rabbit/amqp.h"
#include "sdk/driver/app.h"
#include "sdk/driver/convert.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace sdk::driver {

namespace {

// Invalid UTF-8 is replaced, and an exception from the JSON library becomes an Error, so it does
// not escape into the driver's call.
Result<std::string> Encode(const Json& j) {
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text is in the process's local time zone and carries no offset. localtime_r fills the
// caller's own struct, so concurrent calls do not share a buffer.
std::string LocalTime() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

}  // namespace

// Callers supply both forms of the address and one goes unused: for project p and point a, the
// MQTT topic is data/p/a, while RabbitMQ gets exchange data with key data.p.a. MQTT is also used
// when rabbit_ is null. The strings are taken by value so that they live in the coroutine frame
// across the send.
asio::awaitable<Error> app::SendData(std::string topic, std::string exchange, std::string key, std::string payload) {
  if (sendMethod_ == "rabbit" && rabbit_) {
    co_return co_await rabbit_->Send(std::move(exchange), std::move(key), std::move(payload));
  }
  co_return co_await mqtt_->Send(std::move(topic), std::move(payload));
}

// A field with a missing or unreadable tag is skipped with a warning and the others are still
// sent.
asio::awaitable<Error> app::WritePoints(Point point) {
  if (point.ID.empty() || point.Fields.empty()) co_return Error("数据有空值");
  // Keyed by tag id: when two fields share an id, the later one that yields a value wins.
  std::map<std::string, Json> fields;
  for (const auto& f : point.Fields) {
    if (f.Tag.is_null() || f.Value.is_null()) {
      Logger_->Warn(fmt::format("资产 [{}] 数据点为空", point.ID));
      continue;
    }
    auto tag = DecodeTag(f.Tag);
    if (!tag) {
      Logger_->Warn(fmt::format("资产 [{}] 数据点序列化tag结构体错误: {}", point.ID, tag.error().text()));
      continue;
    }
    // Strings, booleans, arrays and objects skip scaling, the range check and the integer
    // conversion.
    if (!f.Value.is_number()) {
      fields[tag->id] = f.Value;
      continue;
    }
    // Scaling works on decimal text, and only its result is rounded to a double for the range
    // check. A value the check discards drops this field alone, without a log line.
    auto value = convertRange(*tag, ToDouble(convertValue(*tag, DecimalText(f.Value))));
    if (!value) continue;
    bool integer = point.FieldTypes && point.FieldTypes->count(tag->id) && point.FieldTypes->at(tag->id) == "integer";
    // Past ±2^63 no integer holds the value (the cast would be undefined): it goes as a number.
    if (integer && std::isfinite(*value) && std::fabs(*value) < 9.2e18) {
      // Cuts toward zero after scaling: 2.9 becomes 2 and -2.9 becomes -2.
      fields[tag->id] = static_cast<int64_t>(std::trunc(*value));
    } else if (!std::isfinite(*value)) {
      // JSON cannot express infinity or NaN, and the library would write null, so the whole point
      // is refused, including fields already converted.
      co_return Error(fmt::format("json: unsupported value: {}", *value));
    } else {
      fields[tag->id] = FloatJson(*value);
    }
  }
  // Reached when each field was skipped or discarded; an empty fields object is not sent.
  if (fields.empty()) co_return Error("数据点为空值");
  Json out;
  out["id"] = point.ID;
  out["fields"] = Json::object();
  // Walking the map writes the fields sorted by id, whatever order the driver gave them in.
  for (auto& [k, v] : fields) out["fields"][k] = std::move(v);
  out["time"] = point.UnixTime ? point.UnixTime : NowMillis();
  // The member is present either way: null stands for no types given, an object for the driver's
  // own map, even an empty one.
  if (point.FieldTypes) {
    out["fieldTypes"] = Json::object();
    for (const auto& [k, v] : *point.FieldTypes) out["fieldTypes"][k] = v;
  } else {
    out["fieldTypes"] = nullptr;
  }
  auto text = Encode(out);
  if (!text) co_return text.error();
  Logger_->Debug("保存数据," + *text);
  co_return co_await SendData(fmt::format("data/{}/{}", projectID_, point.ID), "data",
                              fmt::format("data.{}.{}", projectID_, point.ID), std::move(*text));
}

// The time is sent as given; a 0 is not replaced with the current time as it is for a point.
asio::awaitable<Error> app::WriteEvent(Event event) {
  if (event.ID.empty() || event.EventID.empty()) co_return Error("资产或事件ID为空");
  Json out = {{"id", event.ID}, {"eventId", event.EventID}, {"time", event.UnixTime}, {"data", event.Data}};
  auto text = Encode(out);
  if (!text) co_return text.error();
  co_return co_await SendData(fmt::format("driverEvent/{}/{}", projectID_, event.ID), "driverEvent",
                              fmt::format("driverEvent.{}.{}", projectID_, event.ID), std::move(*text));
}

// The address names only the project, so the serial number in the payload is what identifies the
// run.
asio::awaitable<Error> app::RunLog(Log log) {
  if (log.SerialNo.empty()) co_return Error("流水号为空");
  Json out = {{"serialNo", log.SerialNo}, {"status", log.Status}, {"time", log.UnixTime}, {"desc", log.Desc}};
  auto text = Encode(out);
  if (!text) co_return text.error();
  co_return co_await SendData(fmt::format("driverRunLog/{}", projectID_), "driverRunLog",
                              fmt::format("driverRunLog.{}", projectID_), std::move(*text));
}

// Each key is prefixed but stays flat: colour becomes the single member "custom.colour", not a
// nested object.
asio::awaitable<Error> app::UpdateNode(std::string id, std::map<std::string, Json> data) {
  Json custom = Json::object();
  for (auto& [k, v] : data) custom["custom." + k] = std::move(v);
  auto r = co_await api_->UpdateNodeById(std::move(id), std::move(custom));
  co_return r.error();
}

// Not a coroutine: the message is posted without waiting, and the caller learns nothing of a
// failure. The level is part of the topic, as in logs/p/warn/u.
void app::SendLog(const char* level, std::string uid, Json message) {
  Json body = {{"time", LocalTime()}, {"uid", uid}, {"message", std::move(message)}};
  auto text = Encode(body);
  if (!text) return;
  mqtt_->Post(fmt::format("logs/{}/{}/{}", projectID_, level, uid), std::move(*text));
}

void app::LogDebug(std::string uid, Json message) { SendLog("debug", std::move(uid), std::move(message)); }
void app::LogInfo(std::string uid, Json message) { SendLog("info", std::move(uid), std::move(message)); }
void app::LogWarn(std::string uid, Json message) { SendLog("warn", std::move(uid), std::move(message)); }
void app::LogError(std::string uid, Json message) { SendLog("error", std::move(uid), std::move(message)); }

}  // namespace sdk::driver
