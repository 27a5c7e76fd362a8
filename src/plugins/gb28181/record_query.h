#pragma once
// recordQueryLink: the rendezvous between a record query and the RecordInfo MESSAGEs that
// answer it, possibly in several parts. Queries, SIP handlers and the job loop meet here; both
// maps live under one lock and a waiter is sent at most one result.
#include "plugins/gb28181/manscdp.h"

#include "engine/log/log.h"
#include "engine/util/event.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plugins::gb28181 {

using engine::util::Clock;

inline constexpr Clock::duration QUERY_RECORD_TIMEOUT = std::chrono::seconds(5);

struct RecordQueryResult {
  std::vector<Record> list;
  Error err;
};

// A one-slot channel from the link to one waiting query.
class RecordWaiter {
 public:
  // False when a result is already in the slot.
  bool TrySend(RecordQueryResult r);
  // The result once one is sent; "query time out" when none came within limit.
  boost::asio::awaitable<RecordQueryResult> Recv(Clock::duration limit);

 private:
  std::mutex mu_;
  std::optional<RecordQueryResult> slot_;
  std::shared_ptr<engine::util::Event> ev_ = engine::util::Event::Create();
};

class recordQueryLink {
 public:
  explicit recordQueryLink(engine::log::Logger logger, Clock::duration timeout = std::chrono::seconds(60));

  std::shared_ptr<RecordWaiter> WaitResult(const std::string& device_id, const std::string& channel_id, int64_t sn,
                                           Clock::duration timeout, Clock::time_point now = Clock::now());
  void Put(const std::string& device_id, const std::string& channel_id, int64_t sn, int64_t sum,
           const std::vector<Record>& records, Clock::time_point now = Clock::now());
  // Notifies waiters whose time ran out and drops results nobody waits for.
  void cleanTimeout(Clock::time_point now = Clock::now());

  // Counts, for tests and status.
  std::size_t PendingResults() const;
  std::size_t PendingWaiters() const;

 private:
  struct recordQueryResult {
    Clock::time_point time;
    Error err;
    int64_t sum = 0;
    bool finished = false;
    std::vector<Record> list;
  };
  struct recordQueryResp {
    std::shared_ptr<RecordWaiter> respChan;
    Clock::duration timeout;
    Clock::time_point startTime;
  };
  static std::string Key(const std::string& device_id, const std::string& channel_id, int64_t sn);
  // Takes the waiter and result of key out under the lock, then sends.
  void Notify(const std::string& key, RecordQueryResult result);

  engine::log::Logger logger_;
  Clock::duration timeout_;
  mutable std::mutex mu_;
  std::map<std::string, recordQueryResult> pendingResult_;
  std::map<std::string, recordQueryResp> pendingResp_;
};

// The RecordInfo query body.
std::string BuildRecordInfoXML(int64_t sn, const std::string& channel_id, const std::string& start,
                               const std::string& end);
// Unix seconds (10 digits) or milliseconds (13 digits) to a time; anything else, and a value
// past what the clock holds (year 2262), is now.
utils::Time intTotime(int64_t t);
// False for a decimal time text that intTotime would read but the clock cannot hold.
bool RecordTimeInRange(const std::string& text);

}  // namespace plugins::gb28181
