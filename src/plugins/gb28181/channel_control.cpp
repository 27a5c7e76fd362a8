// PTZ control and record queries of a channel.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/utils/gb_time.h"

#include <fmt/format.h>

#include <charconv>

namespace plugins::gb28181 {

namespace asio = boost::asio;
using engine::util::Error;

namespace {
std::string DeviceControlBody(int64_t sn, const std::string& channel_id, const std::string& ptz_cmd) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n\t\t<Control>\n\t\t<CmdType>DeviceControl</CmdType>\n\t\t<SN>{}</SN>\n"
      "\t\t<DeviceID>{}</DeviceID>\n\t\t<PTZCmd>{}</PTZCmd>\n\t\t</Control>",
      sn, channel_id, ptz_cmd);
}

// Takes the string only as a whole: "1700000000" gives its number, while "12a", "", " 5" and
// values beyond int64_t give 0.
int64_t ParseOrZero(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}
}  // namespace

// 408 stands for both a device that is gone and a request without a response; otherwise the caller
// gets the SIP status of the response. d keeps the device alive during the wait.
asio::awaitable<int> GB28181Plugin::Control(const Channel& c, std::string ptz_cmd) {
  auto d = c.GetDevice();
  if (!d) co_return 408;
  int64_t sn = 0;
  auto req = d->CreateRequest("MESSAGE", &sn);
  req.headers.push_back({"Content-Type", "Application/MANSCDP+xml"});
  req.body = DeviceControlBody(sn, c.ID(), ptz_cmd);
  auto res = co_await d->SipRequestForResponse(std::move(req));
  co_return res ? res->status : 408;
}

asio::awaitable<Result<std::vector<Record>>> GB28181Plugin::QueryRecord(const Channel& c, std::string start,
                                                                        std::string end) {
  auto d = c.GetDevice();
  if (!d) co_return Error("query error: device not found");
  int64_t sn = 0;
  auto req = d->CreateRequest("MESSAGE", &sn);
  req.headers.push_back({"Content-Type", "Application/MANSCDP+xml"});
  // A start or end that is not a plain number becomes 0 and is sent as that time, not refused.
  req.body = BuildRecordInfoXML(sn, c.ID(), utils::FormatGBTime(intTotime(ParseOrZero(start))),
                                utils::FormatGBTime(intTotime(ParseOrZero(end))));
  // Registered before the request goes out: the records are matched by device, channel and sn, and
  // could arrive before a later registration.
  auto waiter = RecordQueryLink.WaitResult(d->ID, c.ID(), sn, opts_.record_query_timeout);
  auto res = co_await d->SipRequestForResponse(std::move(req));
  if (!res) co_return Error("query error: " + res.error().text());
  // A 200 only says the query was accepted; the records come through waiter.
  if (res->status != 200) co_return Error(fmt::format("query error, status={}", res->status));
  // The job loop's sweep answers every waiter after its time-out; the margin only guards
  // against a sweep that no longer runs.
  auto result = co_await waiter->Recv(opts_.record_query_timeout + std::chrono::seconds(2));
  if (result.err) co_return result.err;
  // A member is not moved implicitly on return, so without std::move the list would be copied.
  co_return std::move(result.list);
}

}  // namespace plugins::gb28181
