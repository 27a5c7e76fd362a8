#include "service/errors.h"

namespace service {

// Fresh copies each time: a caller's change never reaches the next caller.
ResponseError ErrBadRequest() { return ResponseError{400, "请求发生错误", 400, {}, {}}; }
ResponseError ErrInternalServerError() { return ResponseError{500, "服务器发生错误", 500, {}, {}}; }

}  // namespace service
