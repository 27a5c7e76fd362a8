#pragma once
// REST client of the platform's gateway (interface `Client`). Every call gets a token first and
// refreshes it 5 s before it expires; the token is guarded by a lock, a refresh in flight does
// not hold it. Calls may come from any task.
#include "engine/util/error.h"
#include "sdk/logger/logger.h"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdk::api {

namespace asio = boost::asio;
using engine::util::Error;
using engine::util::Result;
using Json = nlohmann::ordered_json;

struct AuthToken {
  int64_t expiresAt = 0;
  std::string token;
};

struct RealTimeData {
  std::string tagId;
  std::string uid;
  int64_t time = 0;
  Json value;
};

struct Series {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> values;
};
struct Results {
  std::vector<Series> series;
};
struct QueryData {
  std::vector<Results> results;
};

// Go's url.QueryEscape: unreserved bytes kept, space as '+', the rest %XX.
std::string QueryEscape(std::string_view s);

class Client {
 public:
  static constexpr std::chrono::seconds kTimeout{60};
  static constexpr std::chrono::seconds kTokenTimeout{30};

  // host is stored as "host:port", or "[host]:port" for an IPv6 address.
  Client(std::string protocol, const std::string& host, int port, std::string project_id, std::string ak,
         std::string sk, std::shared_ptr<logger::Logger> log);

  const std::string& Host() const { return host_; }
  const std::string& AK() const { return ak_; }
  const std::string& SK() const { return sk_; }
  // Seconds since 1970; replaceable so tests can move time.
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

  // Verbs: url is relative to protocol://host/. The reply body decoded as JSON (null when empty).
  asio::awaitable<Result<Json>> Get(std::string url);
  asio::awaitable<Result<Json>> Post(Json data, std::string url);
  asio::awaitable<Result<Json>> Put(Json data, std::string url);
  asio::awaitable<Result<Json>> Patch(Json data, std::string url);
  asio::awaitable<Result<Json>> Delete(std::string url);

#define CD_API_FAMILY(Name)                                                       \
  asio::awaitable<Result<Json>> Find##Name##Query(Json query);                    \
  asio::awaitable<Result<Json>> Find##Name##ById(std::string id);                 \
  asio::awaitable<Result<Json>> Save##Name(Json data);                            \
  asio::awaitable<Result<Json>> Del##Name##ById(std::string id);                  \
  asio::awaitable<Result<Json>> Update##Name##ById(std::string id, Json data);    \
  asio::awaitable<Result<Json>> Replace##Name##ById(std::string id, Json data);
  CD_API_FAMILY(Model)
  CD_API_FAMILY(Node)
  CD_API_FAMILY(Setting)
  CD_API_FAMILY(Table)
  CD_API_FAMILY(User)
  CD_API_FAMILY(Event)
  CD_API_FAMILY(Handler)
#undef CD_API_FAMILY

  asio::awaitable<Result<Json>> FindExtQuery(std::string table, Json query);
  asio::awaitable<Result<Json>> FindExtById(std::string table, std::string id);
  asio::awaitable<Result<Json>> SaveExt(std::string table, Json data);
  asio::awaitable<Result<Json>> SaveManyExt(std::string table, Json data);
  asio::awaitable<Result<Json>> DelExtById(std::string table, std::string id);
  asio::awaitable<Result<Json>> UpdateExtById(std::string table, std::string id, Json data);
  asio::awaitable<Result<Json>> ReplaceExtById(std::string table, std::string id, Json data);

  asio::awaitable<Result<Json>> FindWarnQuery(Json query, bool archive);
  asio::awaitable<Result<Json>> FindWarnById(std::string id, bool archive);
  asio::awaitable<Result<Json>> SaveWarn(Json data, bool archive);
  asio::awaitable<Result<Json>> DelWarnById(std::string id, bool archive);
  asio::awaitable<Result<Json>> UpdateWarnById(std::string id, Json data, bool archive);
  asio::awaitable<Result<Json>> ReplaceWarnById(std::string id, Json data, bool archive);

  asio::awaitable<Result<std::vector<RealTimeData>>> GetLatest(Json query);
  asio::awaitable<Result<std::vector<RealTimeData>>> PostLatest(Json query);
  asio::awaitable<Result<QueryData>> GetQuery(Json query);
  asio::awaitable<Result<QueryData>> PostQuery(Json query);

  asio::awaitable<Result<Json>> ChangeCommand(std::string driver_id, Json data);
  // The driver-instance configuration, unchanged (a JSON array of models). No token.
  asio::awaitable<Result<std::string>> DriverConfig(std::string project_id, std::string driver_id,
                                                    std::string service_id);

  // The token in use now (refreshing it first when due).
  asio::awaitable<std::string> Token();

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  struct Request {
    std::string method;
    std::string target;  // absolute path and query
    std::string body;
    bool token = true;   // send Authorization
    std::string project;
    std::chrono::seconds timeout = kTimeout;
  };
  asio::awaitable<Result<Reply>> Send(Request req);
  asio::awaitable<void> RefreshToken();
  asio::awaitable<Result<Json>> Call(std::string method, std::string url, const Json* data);
  // "?query=<escaped json>" or the encoding error.
  static Result<std::string> QueryParam(const Json& query);
  asio::awaitable<Result<Json>> FindQuery(std::string path, Json query, std::string extra = "");

  std::string protocol_;
  std::string host_;
  std::string hostname_;
  std::string port_;
  std::string project_;
  std::string ak_;
  std::string sk_;
  std::shared_ptr<logger::Logger> log_;
  std::function<int64_t()> now_;

  std::mutex mu_;
  std::string token_;
  int64_t expires_at_ = 0;
};

}  // namespace sdk::api
