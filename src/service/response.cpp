/*
 * Builds the handlers' JSON replies. ResJSON keeps the encoded text in the request's Params, where
 * ResBody finds it later. ResError first turns its input into one ResponseError, logs it by status
 * when it carries an error, and then replies without keeping the body.
 */
#include "service/response.h"

#include "engine/http/reply.h"
#include "service/logger.h"

namespace service {

namespace {
// The request's value slot for the encoded body (a key no route parameter can have).
constexpr const char* kResBody = "service/res-body";

void Reply(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}
}  // namespace

void ResJSON(http::ResponseWriter& w, http::Request& r, int status, const Json& v) {
  std::string body = http::EncodeJSON(v);
  r.Params[kResBody] = body;
  Reply(w, status, body);
}

std::string ResBody(const http::Request& r) {
  auto it = r.Params.find(kResBody);
  return it == r.Params.end() ? std::string() : it->second;
}

void ResError(http::ResponseWriter& w, http::Request& r, const AnyError& err, std::optional<int> status) {
  ResponseError rec;
  if (auto* re = std::get_if<ResponseError>(&err)) {
    rec = *re;
  } else if (auto* e = std::get_if<Error>(&err); e && *e) {
    rec = ResponseError{400, e->text(), 400, *e, {}};
  } else {
    // Reached for nothing and for an empty Error alike; this record has no ERR, so nothing is
    // logged.
    rec = ErrInternalServerError();
  }
  // Changes the HTTP status but not the code in the body: a plain error with status 500 replies
  // 500, carries code 400 and is logged at error level.
  if (status) rec.StatusCode = *status;
  if (rec.ERR) {
    if (rec.Message.empty()) rec.Message = rec.ERR.text();
    if (rec.StatusCode >= 500) {
      LogFor(r, {LogLevel::Error, rec.ERR.text(), rec.ERR.text()});
    } else if (rec.StatusCode >= 400) {
      LogFor(r, {LogLevel::Warn, rec.ERR.text(), {}});
    }
  }
  Json body = rec.Key.empty() ? Json{{"code", rec.Code}, {"message", rec.Message}} : Json{{rec.Key, rec.Message}};
  Reply(w, rec.StatusCode, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace service
