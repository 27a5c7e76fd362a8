// REGISTER: digest authentication, registration, refresh and unregistration.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/utils/digest.h"
#include "plugins/gb28181/utils/gb_time.h"
#include "plugins/gb28181/utils/quote.h"
#include "plugins/gb28181/utils/rand_string.h"

#include <charconv>

namespace plugins::gb28181 {

using namespace engine::log;

bool Verify(const sip::DigestCredentials& auth, const std::string& username, const std::string& password,
            const std::string& realm, const std::string& nonce) {
  // RFC 2617 3.2.2.1 without qop: MD5(HA1:nonce:HA2).
  std::string ha1 = utils::getDigest(username + ":" + realm + ":" + password);
  // The method is fixed, so the check suits REGISTER alone. The uri is the client's, while realm
  // and nonce come from the caller.
  std::string ha2 = utils::getDigest("REGISTER:" + auth.uri);
  return utils::getDigest(ha1 + ":" + nonce + ":" + ha2) == auth.response;
}

namespace {
// A decimal integer that fits 32 bits unsigned.
bool ParseExpires(const std::string& s, uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be consumed: 60s stops at the s and fails. A sign fails too, and so does
  // 4294967296, one past the range.
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

// Checks the request, authenticates, changes the registry and then replies, in that order. With
// authentication on, registering takes two rounds: the first REGISTER gets a 401 with a nonce, and
// the second proves the password with it.
void GB28181Plugin::OnRegister(const sip::Request& req, sip::ServerTx tx) {
  const std::string& id = req.from_user;
  if (id.empty()) {
    Logger().Error("OnRegister", {Str("error", "no id")});
    return;
  }
  Logger().Debug("SIP<-OnMessage", {Str("id", id), Str("source", req.source), Str("req", req.text)});
  if (!req.expires) {
    Logger().Error("OnRegister", {Str("error", "has no expire header"), Str("id", id), Str("source", req.source),
                                  Str("destination", req.destination)});
    return;
  }
  uint32_t expires = 0;
  if (!ParseExpires(*req.expires, expires)) {
    Logger().Error("OnRegister", {Str("error", "wrong expire header value " + utils::Quote("Expires: " + *req.expires))});
    return;
  }
  bool unregister = expires == 0;
  Logger().Info("OnRegister", {Bool("isUnregister", unregister), Str("id", id), Str("source", req.source),
                               Str("destination", req.destination)});
  if (id.size() != 20) {
    Logger().Warn("Wrong GB-28181", {Str("id", id)});
    return;
  }

  bool pass = true;
  if (conf_.AuthEnabled()) {
    pass = false;
    if (req.authorization) {
      const auto& auth = *req.authorization;
      // A client that names itself by its id is checked under that name. For another name the
      // configured Username is used, so the digest matches only if the client computed it with
      // that one.
      std::string user = auth.username == id ? id : conf_.Username;
      // The nonce stored for the id counts, not the one the header names. With none stored the
      // request is challenged again.
      if (auto nonce = DeviceNonce.Get(id)) {
        pass = Verify(auth, user, conf_.Password, conf_.Realm, *nonce);
      }
    }
  }
  if (!pass) {
    Logger().Warn("OnRegister unauthorized", {Str("id", id), Str("source", req.source), Str("destination", req.destination)});
    // LoadOrStore keeps a nonce already issued, so a repeated REGISTER does not invalidate the
    // challenge the device may be answering.
    auto [nonce, _] = DeviceNonce.LoadOrStore(id, utils::randStringBySoure(utils::kDigits, 32));
    sip::Reply r;
    r.status = 401;
    r.phrase = "Unauthorized";
    r.headers.push_back({"WWW-Authenticate", "Digest realm=\"" + conf_.Realm + "\",algorithm=MD5,nonce=\"" + nonce + "\""});
    tx.Respond(std::move(r));
    return;
  }

  std::shared_ptr<Device> d;
  if (!unregister) {
    if (auto existing = Devices.Get(id)) {
      d = *existing;
      RecoverDevice(*d, req);
    } else {
      d = StoreDevice(id, req);
    }
  } else {
    // Removed from Devices before Dismiss, so a new lookup cannot return a device that is being
    // dismissed.
    auto gone = Devices.Delete(id);
    if (!gone) return;
    (*gone)->Dismiss();
    Logger().Info("Unregister Device", {Str("id", id)});
  }
  // The nonce has served its purpose; with authentication on, a later REGISTER finds none and
  // starts with a new challenge.
  DeviceNonce.Delete(id);
  DeviceRegisterCount.Delete(id);

  sip::Reply r;
  r.status = 200;
  r.phrase = "OK";
  r.to_tag = utils::randStringBySoure(utils::kDigits, 9);
  r.headers.push_back({"Expires", "3600"});
  r.headers.push_back({"Date", utils::FormatGBTime(Now())});
  tx.Respond(std::move(r));
  // After an unregister d is null and there is nothing to sync. Otherwise the 200 is handed to tx
  // first.
  if (d) syncChannels(d);
}

}  // namespace plugins::gb28181
