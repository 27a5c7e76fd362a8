#pragma once
// Wrappers around handlers: CORS headers and HTTP basic authentication.
#include "engine/http/handler.h"

namespace engine::http {

// Adds the CORS headers; an OPTIONS request ends there with 200.
Handler WithCORS(Handler next);
// Lets through only requests whose basic credentials match (SHA-256 digests compared in
// constant time); others get 401 with a WWW-Authenticate header. OPTIONS is no exception.
Handler WithBasicAuth(std::string user, std::string password, Handler next);

}  // namespace engine::http
