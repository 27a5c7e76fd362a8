/*
 * Builds the SIP requests that follow an accepted INVITE and sends them through the device.
 * In-dialog requests start from one addressed to the channel and then take over the stored
 * answer's dialog headers, while the ACK is built from the stored INVITE. Playback control travels
 * as INFO bodies. The awaitables give the SIP status, or 500 when the request brought no response.
 */
#include "plugins/gb28181/pull_stream.h"

#include "plugins/gb28181/gb28181_plugin.h"

#include <fmt/format.h>

namespace plugins::gb28181 {

namespace asio = boost::asio;

sip::OutgoingRequest CreateRequst(const Channel& c, std::string_view method, int64_t* sn) {
  auto d = c.GetDevice();
  if (!d) return {};
  auto req = d->CreateRequest(method, sn);
  const auto& realm = d->Plugin().Config().Realm;
  const std::string& id = c.ID();
  std::string net_addr = d->Get().NetAddr;
  std::string host;
  int port = c.Info().Port;
  // A realm equal to the first ten characters of the channel ID serves as the host. A shorter ID
  // cannot match, because compare then sees fewer than ten characters.
  if (realm.size() == 10 && id.compare(0, 10, realm) == 0) {
    host = realm;
  } else if (port != 0) {
    // The channel's own port replaces the one in NetAddr: cam:5060 with Port 5080 gives cam:5080.
    auto colon = net_addr.rfind(':');
    host = (colon == std::string::npos ? net_addr : net_addr.substr(0, colon)) + ":" + std::to_string(port);
  } else {
    host = net_addr;
  }
  std::string uri = "sip:" + id + "@" + host;
  req.request_uri = uri;
  req.Set("To", "<" + uri + ">");
  return req;
}

PullStream::PullStream(InviteOptions opt, std::shared_ptr<Channel> channel, std::shared_ptr<Device> device,
                       sip::OutgoingRequest invite, sip::Response answer)
    : opt_(std::move(opt)),
      channel_(std::move(channel)),
      device_(std::move(device)),
      invite_(std::move(invite)),
      answer_(std::move(answer)) {}

sip::OutgoingRequest PullStream::CreateRequest(std::string_view method, int64_t* sn) const {
  auto req = CreateRequst(*channel_, method, sn);
  // The device matches a request to its dialog by these three headers; the answer's To carries the
  // tag the device added.
  req.Set("From", answer_.from);
  req.Set("To", answer_.to);
  req.Set("Call-ID", answer_.call_id);
  return req;
}

sip::OutgoingRequest PullStream::CreateAck() const {
  sip::OutgoingRequest ack;
  ack.method = "ACK";
  ack.request_uri = invite_.request_uri;
  // An ACK for an INVITE repeats its CSeq number and changes the method: 7 INVITE gives 7 ACK.
  std::string cseq = invite_.Get("CSeq");
  ack.headers = {{"From", answer_.from},
                 {"To", answer_.to},
                 {"Call-ID", answer_.call_id},
                 {"User-Agent", "Vexacast"},
                 {"CSeq", cseq.substr(0, cseq.find(' ')) + " ACK"},
                 {"Max-Forwards", "70"},
                 {"Contact", invite_.Get("Contact")}};
  ack.transport = invite_.transport;
  ack.destination = invite_.destination;
  return ack;
}

asio::awaitable<int> PullStream::Bye() {
  auto res = co_await device_->SipRequestForResponse(CreateRequest("BYE"));
  // Runs whatever the outcome of the BYE, so a device that does not answer cannot hold up the
  // cleanup.
  if (opt_.IsLive()) channel_->EndLiveCall(answer_.call_id);
  if (opt_.recyclePort) opt_.recyclePort(opt_.MediaPort);
  co_return res ? res->status : 500;
}

asio::awaitable<int> PullStream::Info(std::string body) {
  auto req = CreateRequest("INFO");
  req.headers.push_back({"Content-Type", "Application/MANSRTSP"});
  // Copied, not moved, because the error log below still needs the text.
  req.body = body;
  auto res = co_await device_->SipRequestForResponse(std::move(req));
  if (!res) {
    device_->Logger().Error(
        fmt::format("Send info to stream error: {}, stream={}, body={}", res.error().text(), opt_.StreamPath, body));
    co_return 500;
  }
  co_return res->status;
}

asio::awaitable<int> PullStream::Pause() { co_return co_await Info(PauseBody(device_->SN())); }
asio::awaitable<int> PullStream::Resume() { co_return co_await Info(ResumeBody(device_->SN())); }
asio::awaitable<int> PullStream::PlayAt(uint32_t second) { co_return co_await Info(PlayAtBody(device_->SN(), second)); }
asio::awaitable<int> PullStream::PlayForward(float speed) {
  co_return co_await Info(PlayForwardBody(device_->SN(), speed));
}

}  // namespace plugins::gb28181
