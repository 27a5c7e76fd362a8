/*
 * Gathers the parts of a record answer for the query waiting on them, and checks and converts
 * record times. WaitResult registers a waiter, Put collects parts under the same key until the
 * announced sum is reached, and Notify hands the list over; cleanTimeout ends waits that ran too
 * long. The waiter has to be registered before the last part arrives, because a finished result
 * without a waiter is dropped.
 */
#include "plugins/gb28181/record_query.h"

#include <fmt/format.h>

#include <charconv>

namespace plugins::gb28181 {

bool RecordWaiter::TrySend(RecordQueryResult r) {
  {
    std::lock_guard lk(mu_);
    if (slot_) return false;
    slot_ = std::move(r);
  }
  // The slot is filled before the event is set, so a woken receiver finds the result, and mu_ is
  // already free for it.
  ev_->Set();
  return true;
}

boost::asio::awaitable<RecordQueryResult> RecordWaiter::Recv(Clock::duration limit) {
  co_await ev_->WaitFor(limit);
  // The slot decides, not the outcome of the wait, so a result stored right at the limit is still
  // returned. Locking after the co_await keeps mu_ from being held while suspended.
  std::lock_guard lk(mu_);
  if (!slot_) co_return RecordQueryResult{{}, Error("query time out")};
  co_return *slot_;
}

recordQueryLink::recordQueryLink(engine::log::Logger logger, Clock::duration timeout)
    : logger_(std::move(logger)), timeout_(timeout) {}

std::string recordQueryLink::Key(const std::string& device_id, const std::string& channel_id, int64_t sn) {
  return fmt::format("{}-{}-{}", device_id, channel_id, sn);
}

std::shared_ptr<RecordWaiter> recordQueryLink::WaitResult(const std::string& device_id, const std::string& channel_id,
                                                          int64_t sn, Clock::duration timeout, Clock::time_point now) {
  auto ch = std::make_shared<RecordWaiter>();
  std::lock_guard lk(mu_);
  // A second query under the same key takes the first waiter's place; the first then ends through
  // its own Recv limit.
  pendingResp_[Key(device_id, channel_id, sn)] = recordQueryResp{ch, timeout, now};
  return ch;
}

void recordQueryLink::Put(const std::string& device_id, const std::string& channel_id, int64_t sn, int64_t sum,
                          const std::vector<Record>& records, Clock::time_point now) {
  auto key = Key(device_id, channel_id, sn);
  std::optional<RecordQueryResult> done;
  {
    std::lock_guard lk(mu_);
    auto it = pendingResult_.find(key);
    if (it == pendingResult_.end()) {
      // The time and the sum come from the first part; the sum passed with later parts is not
      // looked at.
      it = pendingResult_.emplace(key, recordQueryResult{now, Error(), sum, false, {}}).first;
    }
    auto& r = it->second;
    r.list.insert(r.list.end(), records.begin(), records.end());
    // With a sum of 3, parts of 2 and 1 records finish on the second part. A sum of 0 with no
    // records finishes at once.
    r.finished = static_cast<int64_t>(r.list.size()) == r.sum;
    logger_.Debug("put record", {engine::log::Str("key", key), engine::log::Int("sum", r.sum),
                                 engine::log::Int("count", static_cast<int64_t>(r.list.size()))});
    if (r.finished) done = RecordQueryResult{r.list, r.err};
  }
  // Notify locks mu_ itself, so it is called after the block above has released it.
  if (done) Notify(key, std::move(*done));
}

void recordQueryLink::Notify(const std::string& key, RecordQueryResult result) {
  std::shared_ptr<RecordWaiter> ch;
  {
    std::lock_guard lk(mu_);
    if (auto it = pendingResp_.find(key); it != pendingResp_.end()) {
      ch = it->second.respChan;
      pendingResp_.erase(it);
    }
    pendingResult_.erase(key);
  }
  if (ch) ch->TrySend(std::move(result));
  logger_.Debug("record notify", {engine::log::Str("key", key)});
}

void recordQueryLink::cleanTimeout(Clock::time_point now) {
  std::vector<std::pair<std::string, RecordQueryResult>> expired;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, resp] : pendingResp_) {
      if (now - resp.startTime <= resp.timeout) continue;
      // A waiter that already has some parts gets that partial list with the stored err instead of
      // the time-out error.
      if (auto it = pendingResult_.find(key); it != pendingResult_.end()) {
        expired.emplace_back(key, RecordQueryResult{it->second.list, it->second.err});
      } else {
        expired.emplace_back(key, RecordQueryResult{{}, Error("query time out")});
      }
    }
    // Results age from their first part against timeout_, not against a waiter's own timeout. The
    // loop above has to come first, since it copies lists that may be erased here.
    for (auto it = pendingResult_.begin(); it != pendingResult_.end();) {
      if (now - it->second.time > timeout_) {
        it = pendingResult_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Notify erases from pendingResp_, so calling it inside the first loop would invalidate the
  // iteration.
  for (auto& [key, r] : expired) Notify(key, std::move(r));
}

std::size_t recordQueryLink::PendingResults() const {
  std::lock_guard lk(mu_);
  return pendingResult_.size();
}

std::size_t recordQueryLink::PendingWaiters() const {
  std::lock_guard lk(mu_);
  return pendingResp_.size();
}

std::string BuildRecordInfoXML(int64_t sn, const std::string& channel_id, const std::string& start,
                               const std::string& end) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<Query>\n<CmdType>RecordInfo</CmdType>\n<SN>{}</SN>\n<DeviceID>{}</DeviceID>\n"
      "<StartTime>{}</StartTime>\n<EndTime>{}</EndTime>\n<Secrecy>0</Secrecy>\n<Type>all</Type>\n</Query>\n",
      sn, channel_id, start, end);
}

namespace {
template <class Unit>
bool Fits(int64_t t) {
  using Tick = utils::Time::duration;
  constexpr auto max = std::chrono::duration_cast<Unit>(Tick::max()).count();
  constexpr auto min = std::chrono::duration_cast<Unit>(Tick::min()).count();
  // On a nanosecond clock the upper bound in seconds is 9223372036, so the ten-digit 9999999999 is
  // refused. Without this test the conversion to Time would overflow.
  return t < max && t > min;
}
}  // namespace

utils::Time intTotime(int64_t t) {
  auto digits = std::to_string(t).size();
  if (digits == 10 && Fits<std::chrono::seconds>(t)) return utils::Time{std::chrono::seconds(t)};
  if (digits == 13 && Fits<std::chrono::milliseconds>(t)) return utils::Time{std::chrono::milliseconds(t)};
  return std::chrono::system_clock::now();
}

bool RecordTimeInRange(const std::string& text) {
  int64_t t = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), t);
  if (ec == std::errc::result_out_of_range) return false;
  if (ec != std::errc() || p != text.data() + text.size()) return true;  // not a number: now
  // Digits are counted on the parsed value, as in intTotime, so leading zeros do not matter:
  // 0001700000000 is judged as ten digits, not thirteen.
  auto digits = std::to_string(t).size();
  if (digits == 10) return Fits<std::chrono::seconds>(t);
  if (digits == 13) return Fits<std::chrono::milliseconds>(t);
  return true;
}

}  // namespace plugins::gb28181
