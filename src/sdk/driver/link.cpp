/*
 * Keeps a WebSocket link to the platform open and answers the requests that arrive on it by
 * calling the driver. LinkTask dials, publishes the connection in ws_ and hands it to MessageLoop,
 * which decodes each text, passes it to Handle and writes a reply carrying the same requestId.
 * When that loop returns, LinkTask closes the link and dials again. StartupTask runs beside it: it
 * waits for wsConnected_, fetches the configuration and starts the driver, but gives way once a
 * start or reload request has set reloadFlag_.
 */
#include "sdk/conn/websocket/conn.h"
#include "sdk/driver/app.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace sdk::driver {

namespace {

// A link that ends sooner than this is followed by a pause of opts_.retry; one that lasted five
// seconds or longer is redialled at once.
constexpr std::chrono::seconds kShortLink{5};

Json ResultMsg(const std::string& message) { return Json{{"message", message}}; }

// Invalid UTF-8 in a driver's result becomes the replacement character instead of an exception,
// which matters because MessageLoop calls this outside its try block.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Decoding errors name the JSON kind found where another was needed.
Error WantType(const Json& v, const char* want) {
  return Error(fmt::format("json: cannot decode {} into {}", v.type_name(), want));
}

// A missing or null member reads as an empty string, so callers cannot tell it from an empty one.
// A number under nodeId gives "json: cannot decode number into Command.nodeId of type string".
Result<std::string> TextMember(const Json& obj, const char* key, const char* record) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return WantType(*it, fmt::format("{}.{} of type string", record, key).c_str());
  return it->get<std::string>();
}

struct Request {
  std::string requestId;
  std::string action;
  Json data;
};

// Far deeper than any command; a deeper one would overflow the stack when it is copied.
constexpr int kMaxDepth = 128;

// An error here makes MessageLoop give up the link. The text "null" is no error: it yields an
// empty request, which Handle answers as an unknown action.
Result<Request> DecodeRequest(const std::string& text) {
  Json j;
  try {
    // Throwing from the callback stops the parse before the deep value is complete; the handler
    // below turns that and ordinary syntax errors into an Error. Returning true keeps the parsed
    // element.
    j = Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) throw std::length_error(fmt::format("json: nesting deeper than {}", kMaxDepth));
      return true;
    });
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  Request r;
  if (j.is_null()) return r;
  if (!j.is_object()) return WantType(j, "wsRequest");
  auto id = TextMember(j, "requestId", "wsRequest");
  if (!id) return id.error();
  auto action = TextMember(j, "action", "wsRequest");
  if (!action) return action.error();
  r.requestId = *id;
  r.action = *action;
  // The payload is carried over unchecked, since its expected kind depends on the action; without
  // the member it stays null.
  if (auto it = j.find("data"); it != j.end()) r.data = *it;
  return r;
}

// Null data gives an empty command, not an error, so the driver itself must cope with an empty
// nodeId. The inner command may be of any JSON kind.
Result<Command> DecodeCommand(const Json& data) {
  Command c;
  if (data.is_null()) return c;
  if (!data.is_object()) return WantType(data, "Command");
  auto node = TextMember(data, "nodeId", "Command");
  if (!node) return node.error();
  auto serial = TextMember(data, "serialNo", "Command");
  if (!serial) return serial.error();
  c.nodeId = *node;
  c.serialNo = *serial;
  if (auto it = data.find("command"); it != data.end()) c.command = *it;
  return c;
}

Result<BatchCommand> DecodeBatch(const Json& data) {
  BatchCommand c;
  if (data.is_null()) return c;
  if (!data.is_object()) return WantType(data, "BatchCommand");
  // A null list counts as a missing one, but a single element that is not a string rejects the
  // whole batch: ["a", 1] fails and no node is run.
  if (auto it = data.find("nodeIds"); it != data.end() && !it->is_null()) {
    if (!it->is_array()) return WantType(*it, "BatchCommand.nodeIds of type []string");
    for (const auto& n : *it) {
      if (!n.is_string()) return WantType(n, "BatchCommand.nodeIds of type string");
      c.nodeIds.push_back(n.get<std::string>());
    }
  }
  auto serial = TextMember(data, "serialNo", "BatchCommand");
  if (!serial) return serial.error();
  c.serialNo = *serial;
  if (auto it = data.find("command"); it != data.end()) c.command = *it;
  return c;
}

// The value a driver returned, or the default message when it returned none.
std::pair<int, Json> Value(const Result<Json>& r, const char* none) {
  if (!r) return {400, ResultMsg(r.error().text())};
  if (r->is_null()) return {200, ResultMsg(none)};
  return {200, *r};
}

}  // namespace

// The outer loop runs once per established link, the inner one once per dial, so the failure count
// and delay start afresh after each link. Holding self in the coroutine frame keeps the app alive
// while the task is suspended.
asio::awaitable<void> app::LinkTask(std::shared_ptr<app> self, Driver& driver, Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  (void)self;
  while (!ctx.Done()) {
    int failures = 0;
    auto delay = opts_.retry;
    for (;;) {
      if (stopped_ || ctx.Done()) co_return;
      // The operator waits for whichever side finishes first and cancels the other; index 1 means
      // the context ended before the dial did.
      auto dial = co_await (conn::websocket::Conn::DialWS(LinkUrl(), Logger_) || ctx.Wait());
      if (dial.index() == 1) co_return;
      auto& conn = std::get<0>(dial);
      if (!conn) {
        ++failures;
        Logger_->Error(fmt::format("尝试重新连接WebSocket第 {} 次失败,{}", failures, conn.error().text()));
        // Failures 1 to 5 are followed by opts_.retry, the sixth and later ones by
        // opts_.retry_long. The result of the sleep can be ignored because the top of the loop
        // checks the context again.
        if (failures > 5) delay = opts_.retry_long;
        co_await opts_.sleep(ctx, delay);
        continue;
      }
      std::shared_ptr<conn::websocket::Conn> ws = std::move(*conn);
      {
        // The link is published before stopped_ is read again below, so a stop that comes after
        // that check already finds it in ws_. The lock is not held across a co_await.
        std::lock_guard lk(ws_mu_);
        ws_ = ws;
      }
      // A stop that came while dialling must still close this link.
      if (stopped_) ws->Close();
      // Releases StartupLoop, which polls this flag.
      wsConnected_ = true;
      auto since = std::chrono::steady_clock::now();
      co_await MessageLoop(driver, *ws);
      // The gateway tracks links per service: the old one goes before the next is dialled.
      ws->Close();
      if (stopped_) co_return;
      // A link the gateway drops at once would otherwise be redialled in a hot loop.
      if (std::chrono::steady_clock::now() - since < kShortLink && !co_await opts_.sleep(ctx, opts_.retry)) co_return;
      break;
    }
  }
}

// The next message is read only after the reply to the last one is written, so requests never
// overlap on a link. A failed read, an undecodable text or a failed write ends the loop;
// undecodable text gets no reply, as its requestId is unknown.
asio::awaitable<void> app::MessageLoop(Driver& driver, conn::websocket::Conn& ws) {
  for (;;) {
    auto msg = co_await ws.ReadOnce();
    Result<Request> req = msg ? DecodeRequest(msg->data) : Result<Request>(msg.error());
    if (!req) {
      Logger_->Warn(fmt::format("读数据错误: {}", req.error().text()));
      co_return;
    }
    // A driver that throws (a JSON kind it did not expect) costs one request, not the link.
    std::pair<int, Json> answer;
    try {
      answer = co_await Handle(driver, req->action, req->data);
    } catch (const std::exception& e) {
      Logger_->Error(fmt::format("执行动作错误,{}: {}", req->action, e.what()));
      answer = {400, ResultMsg(e.what())};
    }
    auto& [code, result] = answer;
    // Lists of pairs that begin with a string become JSON objects, giving
    // {"requestId":"7","data":{"code":200,"result":...}}.
    Json reply = {{"requestId", req->requestId}, {"data", {{"code", code}, {"result", std::move(result)}}}};
    if (auto err = co_await ws.WriteOnce(conn::websocket::MessageType::Text, Dump(reply))) {
      Logger_->Warn("写数据错误," + err.text());
      co_return;
    }
  }
}

// The references point into the request held by MessageLoop, which stays suspended until this
// finishes, so they remain valid across each co_await. Failures are reported as code 400 in the
// reply and leave the link open.
asio::awaitable<std::pair<int, Json>> app::Handle(Driver& driver, const std::string& action, const Json& data) {
  if (action == "start" || action == "reload") {
    // Set before the fetch, so StartupLoop, which reads the flag after its own fetch, stands back
    // even while this request is still waiting or if it fails later.
    reloadFlag_ = true;
    auto cfg = co_await api_->DriverConfig(projectID_, driverId_, serviceId_);
    if (!cfg) co_return std::pair{400, ResultMsg("查询配置错误," + cfg.error().text())};
    bool start = action == "start";
    Error err;
    if (start) {
      err = co_await driver.Start(*this, *cfg);
    } else {
      err = co_await driver.Reload(*this, *cfg);
    }
    if (err) co_return std::pair{400, ResultMsg(err.text())};
    co_return std::pair{200, ResultMsg(start ? "驱动启动成功" : "驱动重启成功")};
  }
  if (action == "run" || action == "writeTag") {
    bool run = action == "run";
    auto cmd = DecodeCommand(data);
    if (!cmd) co_return std::pair{400, ResultMsg((run ? "指令转换错误," : "数据点转换错误,") + cmd.error().text())};
    Result<Json> r = Json();
    if (run) {
      r = co_await driver.Run(*this, std::move(*cmd));
    } else {
      r = co_await driver.WriteTag(*this, std::move(*cmd));
    }
    co_return Value(r, run ? "指令写入成功" : "数据点写入成功");
  }
  if (action == "batchRun") {
    auto cmd = DecodeBatch(data);
    if (!cmd) co_return std::pair{400, ResultMsg("指令转换错误," + cmd.error().text())};
    co_return Value(co_await driver.BatchRun(*this, std::move(*cmd)), "指令写入成功");
  }
  // Unlike run and writeTag, a null result is sent as null here and not replaced with a message.
  if (action == "debug") {
    if (!data.is_string()) co_return std::pair{400, ResultMsg("数据非字符串")};
    auto r = co_await driver.Debug(*this, data.get<std::string>());
    if (!r) co_return std::pair{400, ResultMsg(r.error().text())};
    co_return std::pair{200, *r};
  }
  if (action == "schema") {
    auto r = co_await driver.Schema(*this);
    if (!r) co_return std::pair{400, ResultMsg(r.error().text())};
    // The schema travels as one JSON string; its text is not parsed.
    co_return std::pair{200, Json(*r)};
  }
  co_return std::pair{400, ResultMsg("未找到执行动作")};
}

// startupDone_ is set once StartupLoop returns, whether or not the driver was started.
asio::awaitable<void> app::StartupTask(std::shared_ptr<app> self, Driver& driver, Context ctx) {
  (void)self;
  co_await StartupLoop(driver, ctx);
  startupDone_ = true;
}

asio::awaitable<void> app::StartupLoop(Driver& driver, Context ctx) {
  while (!wsConnected_) {
    if (!co_await opts_.sleep(ctx, opts_.startup_poll)) co_return;
  }
  for (;;) {
    auto cfg = co_await api_->DriverConfig(projectID_, driverId_, serviceId_);
    if (ctx.Done()) co_return;
    // A failed fetch leads to another try after opts_.config_retry, and so does the text "[]" as
    // long as no request has set reloadFlag_. Any other text is given to the driver once; a failed
    // start is logged and not repeated.
    if (!cfg) {
      Logger_->Error("查询配置错误," + cfg.error().text());
    } else if (*cfg == "[]") {
      if (reloadFlag_) co_return;
      Logger_->Warn("查询配置为空");
    } else {
      // Read after the fetch, so a start or reload request that arrived meanwhile takes
      // precedence.
      if (reloadFlag_) co_return;
      if (auto err = co_await driver.Start(*this, *cfg)) Logger_->Warn("驱动启动错误," + err.text());
      co_return;
    }
    if (!co_await opts_.sleep(ctx, opts_.config_retry)) co_return;
  }
}

}  // namespace sdk::driver
