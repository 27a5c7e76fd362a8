// Requests the plugin sends to a device: catalog query and subscription, device information,
// mobile position subscription.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/utils/rand_string.h"

#include <fmt/format.h>

namespace plugins::gb28181 {

namespace asio = boost::asio;
using namespace engine::log;

namespace {
constexpr const char* kManscdp = "Application/MANSCDP+xml";

std::string CatalogBody(int64_t sn, const std::string& id) {
  return fmt::format("<?xml version=\"1.0\"?><Query>\n<CmdType>Catalog</CmdType>\n<SN>{}</SN>\n<DeviceID>{}</DeviceID>\n</Query>\n",
                     sn, id);
}

std::string DeviceInfoBody(int64_t sn, const std::string& id) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<Query>\n<CmdType>DeviceInfo</CmdType>\n<SN>{}</SN>\n<DeviceID>{}</DeviceID>\n</Query>\n",
      sn, id);
}

std::string MobilePositionBody(int64_t sn, const std::string& id, int64_t interval) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<Query>\n<CmdType>MobilePosition</CmdType>\n<SN>{}</SN>\n<DeviceID>{}</DeviceID>\n"
      "<Interval>{}</Interval>\n</Query>",
      sn, id, interval);
}

// Drops the fraction: 1500 ms gives 1, and anything under a second gives 0.
int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
}  // namespace

// Takes the next sequence number, copies the device's fields once and builds the headers from that
// copy, so address, destination and transport belong to the same moment. The From tag and Call-ID
// are drawn anew on each call. Body, Content-Type and Expires are left to the caller.
sip::OutgoingRequest Device::CreateRequest(std::string_view method, int64_t* sn_out) {
  int64_t sn = NextSN();
  // The caller puts this number into the XML body as SN, so body and CSeq carry the same value.
  if (sn_out) *sn_out = sn;
  auto f = Get();
  const auto& conf = plugin_->Config();
  std::string from = fmt::format("<sip:{}@{}:{}>;tag={}", conf.Serial, f.SipIP, conf.SipPort,
                                 utils::randStringBySoure(utils::kDigits, 9));
  sip::OutgoingRequest r;
  r.method = std::string(method);
  r.request_uri = f.Addr.uri;
  r.headers = {{"From", from},
               {"To", f.Addr.empty() ? std::string() : f.Addr.ToString()},
               {"Call-ID", utils::randStringBySoure(utils::kDigits, 10)},
               {"User-Agent", "Vexacast"},
               {"CSeq", fmt::format("{} {}", sn, method)},
               {"Max-Forwards", "70"},
               {"Contact", from}};
  r.transport = f.SipNetwork;
  r.destination = f.NetAddr;
  return r;
}

asio::awaitable<Result<sip::Response>> Device::SipRequestForResponse(sip::OutgoingRequest req) {
  // A device restored from the file has no address until it is heard from again.
  if (req.request_uri.empty() || req.destination.empty()) co_return engine::util::Error("device has no address");
  co_return co_await plugin_->Send(std::move(req));
}

// The result is only the status of the SIP answer to the MESSAGE; no channel data is read here.
asio::awaitable<int> Device::Catalog() {
  int64_t sn = 0;
  // The request must be built before the body, because CreateRequest is what sets sn.
  auto req = CreateRequest("MESSAGE", &sn);
  req.headers.push_back({"Content-Type", kManscdp});
  req.headers.push_back({"Expires", "3600"});
  req.body = CatalogBody(sn, ID);
  logger_.Debug("SIP->Catalog:" + req.ToString());
  auto res = co_await SipRequestForResponse(std::move(req));
  if (!res) {
    logger_.Error("SIP<-Catalog error:", {Err(res.error())});
    co_return 408;
  }
  logger_.Debug("SIP<-Catalog Response: " + res->text);
  co_return res->status;
}

asio::awaitable<int> Device::Subscribe() {
  int64_t sn = 0;
  auto req = CreateRequest("SUBSCRIBE", &sn);
  req.headers.push_back({"Content-Type", kManscdp});
  req.headers.push_back({"Expires", "3600"});
  req.body = CatalogBody(sn, ID);
  // Read before the request is moved into the send below; afterwards req no longer holds its
  // headers reliably.
  std::string call_id = req.Get("Call-ID");
  auto res = co_await SipRequestForResponse(std::move(req));
  int status = res ? res->status : 408;
  // Anything but 200, including no answer, clears the Call-ID of an earlier subscription.
  Update([&](DeviceFields& f) { f.SubscriberCallID = status == 200 ? call_id : std::string(); });
  co_return status;
}

// Asks until the device answers 200, the context ends or 95 tries are used up. The wait grows by
// one unit per try: with a unit of 1 s the first request goes out after 5 s, the next 6 s after
// that one is finished, and the last wait is 99 s.
asio::awaitable<void> Device::QueryDeviceInfo(engine::util::Context ctx) {
  for (int n = 5; n < 100; ++n) {
    bool slept = co_await ctx.Sleep(n * plugin_->Opts().query_device_info_unit);
    // A sleep that reports false ends the loop before another request is sent.
    if (!slept) co_return;
    int64_t sn = 0;
    // Every try is a new request with its own sequence number and Call-ID, not a resend of the
    // previous one.
    auto req = CreateRequest("MESSAGE", &sn);
    req.headers.push_back({"Content-Type", kManscdp});
    req.body = DeviceInfoBody(sn, ID);
    logger_.Debug("SIP->QueryDeviceInfo:" + req.ToString());
    auto res = co_await SipRequestForResponse(std::move(req));
    // A failed send and an answer other than 200 both lead to the next, longer wait.
    if (!res) continue;
    logger_.Info("QueryDeviceInfo", {Int("status code", res->status)});
    if (res->status == 200) co_return;
  }
}

asio::awaitable<int> Device::MobilePositionSubscribe(std::string id, std::chrono::nanoseconds expires,
                                                     std::chrono::nanoseconds interval) {
  int64_t sn = 0;
  auto req = CreateRequest("SUBSCRIBE", &sn);
  req.headers.push_back({"Content-Type", kManscdp});
  // Expires and Interval go out in whole seconds, so 90.5 s is sent as 90.
  req.headers.push_back({"Expires", std::to_string(Seconds(expires))});
  req.body = MobilePositionBody(sn, id, Seconds(interval));
  std::string call_id = req.Get("Call-ID");
  // Counted from before the request is sent, so the time spent waiting for the answer is part of
  // the period.
  Time timeout = plugin_->Now() + std::chrono::duration_cast<Time::duration>(expires);
  Update([&](DeviceFields& f) { f.SubscriberTimeout = timeout; });
  auto res = co_await SipRequestForResponse(std::move(req));
  int status = res ? res->status : 408;
  // The device's lock is taken separately before and after the wait, never held across co_await,
  // where it would block other users of the device until the answer came.
  Update([&](DeviceFields& f) { f.SubscriberCallID = status == 200 ? call_id : std::string(); });
  co_return status;
}

}  // namespace plugins::gb28181
