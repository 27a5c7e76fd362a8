#pragma once
// A stand-in for the IoT platform's gateway, for tests and `make run`: the driver WebSocket
// /driver/ws (sends requests, collects replies), the REST paths the SDK uses (token, driver
// configuration, node update, and an echo for every other path), a record of what arrived, and
// an HTTP control API under /control/. It runs on a thread of its own; every method may be
// called from any thread.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tools::platform {

using Json = nlohmann::ordered_json;

struct Record {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
Json ToJson(const Record& r);

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Listens on host:port (0 picks a free port); returns the port, 0 on failure.
  uint16_t Listen(const std::string& host = "127.0.0.1", uint16_t port = 0);
  uint16_t Port() const;

  // What GET /driver/driver/{id}/{sid}/config answers.
  void SetDriverConfig(std::string body, int status = 200);
  // Tokens live this many seconds; with credentials set, other keys get 401.
  void SetTokenLifetime(int64_t seconds);
  void SetCredentials(std::string ak, std::string sk);
  // Replaces the answer for method and path; status 0 closes the connection unanswered.
  void SetReply(std::string method, std::string path, int status, std::string body);
  void ClearReply(const std::string& method, const std::string& path);

  // Driver links accepted so far (connInfo decoded), in order.
  std::vector<Json> Links() const;
  // New links that arrived while the driver still held its previous one open.
  int LinksReplacedWhileOpen() const;
  bool Connected() const;
  // Sends request on the current link and waits for the reply with its requestId (filled in
  // when missing). None on timeout or without a link.
  std::optional<Json> Request(Json request, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends text as it is; false without a link.
  bool SendRaw(std::string text);
  // Closes the current link.
  void DropLink();
  std::vector<Json> Replies() const;
  std::vector<Record> Records() const;
  std::string LastToken() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tools::platform
