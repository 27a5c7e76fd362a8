#pragma once
// Error records of the driver's HTTP replies: a reply code and HTTP status beside the text, and
// the ready-made bad-request and internal-error records.
#include "engine/util/error.h"

#include <optional>
#include <string>
#include <variant>

namespace service {

using engine::util::Error;

struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  Error ERR;  // the underlying error; none when absent
  std::string Key;

  // The text of ERR when present, else Message.
  std::string ErrorText() const { return ERR ? ERR.text() : Message; }
};

ResponseError ErrBadRequest();           // 400, 400, "请求发生错误"
ResponseError ErrInternalServerError();  // 500, 500, "服务器发生错误"

// What ResError accepts: a ready record, a plain error, or nothing.
using AnyError = std::variant<std::monostate, ResponseError, Error>;

}  // namespace service
