#pragma once
// The driver's HTTP replies: ResJSON for values, ResError for failures (ErrorItem {code,
// message}, or {Key: message}), logged through the service's context logger.
#include "engine/http/handler.h"
#include "service/errors.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace service {

using Json = nlohmann::ordered_json;
namespace http = engine::http;

// The library's version, carried by every log entry.
inline constexpr const char* kVersion = "v1.0.0";

// Encodes v, keeps the body in the request's "service/res-body" slot and replies status.
void ResJSON(http::ResponseWriter& w, http::Request& r, int status, const Json& v);
// The body ResJSON kept for r (empty when none).
std::string ResBody(const http::Request& r);

void ResError(http::ResponseWriter& w, http::Request& r, const AnyError& err, std::optional<int> status = std::nullopt);

}  // namespace service
