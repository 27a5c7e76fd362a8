/*
 * Exercises the matching of record lists, which arrive in parts, to the callers waiting for them.
 * Waiters are registered under device, channel and sequence number, Put feeds the parts, and each
 * waiter receives one merged result. A query ends when the announced total has arrived or when
 * cleanTimeout finds its limit passed. Time points are passed in, so no test sleeps to reach a
 * deadline.
 */
#include "plugins/gb28181/record_query.h"

#include "engine/util/task.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace plugins::gb28181;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {
std::vector<Record> Items(int n, const std::string& tag) {
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) out.push_back(Record{"c", tag + std::to_string(i)});
  return out;
}

// The 1 s limit bounds the wait if no result arrives.
RecordQueryResult Take(const std::shared_ptr<RecordWaiter>& w) {
  return engine::util::RunSync(w->Recv(1s));
}
}  // namespace

TEST(RecordQueryTest, PartsCompleteOneQuery) {
  recordQueryLink link{engine::log::Logger()};
  auto t0 = Clock::now();
  auto w = link.WaitResult("dev", "ch", 7, QUERY_RECORD_TIMEOUT, t0);
  auto other = link.WaitResult("dev", "ch", 8, QUERY_RECORD_TIMEOUT, t0);
  link.Put("dev", "ch", 7, 5, Items(2, "a"), t0);
  link.Put("dev", "ch", 8, 1, Items(1, "z"), t0);
  link.Put("dev", "ch", 7, 5, Items(2, "b"), t0);
  // Sequence 7 has 4 of its 5 items here, while 8 announced one item and is done, which leaves one
  // waiter.
  EXPECT_EQ(link.PendingWaiters(), 1u);
  link.Put("dev", "ch", 7, 5, Items(1, "c"), t0);
  auto r = Take(w);
  EXPECT_TRUE(r.err.ok());
  ASSERT_EQ(r.list.size(), 5u);
  EXPECT_EQ(r.list[0].Name, "a0");
  EXPECT_EQ(r.list[4].Name, "c0");
  auto r8 = Take(other);
  ASSERT_EQ(r8.list.size(), 1u);
  EXPECT_EQ(r8.list[0].Name, "z0");
  EXPECT_EQ(link.PendingResults(), 0u);
  EXPECT_EQ(link.PendingWaiters(), 0u);
}

TEST(RecordQueryTest, TimeOutGivesWhatArrivedOrAnError) {
  recordQueryLink link{engine::log::Logger()};
  auto t0 = Clock::now();
  auto none = link.WaitResult("dev", "ch", 1, 5s, t0);
  auto part = link.WaitResult("dev", "ch", 2, 5s, t0);
  auto more = link.WaitResult("dev", "ch", 3, 5s, t0);
  link.Put("dev", "ch", 2, 5, Items(3, "p"), t0);
  link.Put("dev", "ch", 3, 1, Items(2, "m"), t0);  // more than announced: never completes

  // 4.9 s is within the 5 s limit and 5.1 s is past it, so the first sweep must touch nothing and
  // the second must end all three queries.
  link.cleanTimeout(t0 + 4900ms);
  EXPECT_EQ(link.PendingWaiters(), 3u);
  link.cleanTimeout(t0 + 5100ms);
  EXPECT_EQ(link.PendingWaiters(), 0u);

  auto r1 = Take(none);
  EXPECT_EQ(r1.err.text(), "query time out");
  auto r2 = Take(part);
  // 3 of 5 items still count as success; the error is for a query that received nothing.
  EXPECT_TRUE(r2.err.ok());
  EXPECT_EQ(r2.list.size(), 3u);
  auto r3 = Take(more);
  EXPECT_TRUE(r3.err.ok());
  EXPECT_EQ(r3.list.size(), 2u);
}

TEST(RecordQueryTest, EmptyAnswerCompletesAndOrphansExpire) {
  recordQueryLink link{engine::log::Logger()};
  auto t0 = Clock::now();
  auto w = link.WaitResult("dev", "ch", 4, 5s, t0);
  // An announced total of 0 completes the query at once, with no sweep needed.
  link.Put("dev", "ch", 4, 0, {}, t0);
  auto r = Take(w);
  EXPECT_TRUE(r.err.ok());
  EXPECT_TRUE(r.list.empty());

  // A part nobody waits for lives 60 s.
  link.Put("dev", "ch", 9, 3, Items(1, "o"), t0);
  link.cleanTimeout(t0 + 59s);
  EXPECT_EQ(link.PendingResults(), 1u);
  link.cleanTimeout(t0 + 61s);
  EXPECT_EQ(link.PendingResults(), 0u);
}

TEST(RecordQueryTest, CompletionAndTimeOutNotifyOnce) {
  recordQueryLink link{engine::log::Logger()};
  for (int round = 0; round < 200; ++round) {
    auto t0 = Clock::now();
    // A new sequence number per round keeps a part left behind by a lost race away from the next
    // waiter.
    auto w = link.WaitResult("dev", "ch", round, 1ms, t0);
    std::thread sweeper([&] { link.cleanTimeout(t0 + 1s); });
    link.Put("dev", "ch", round, 1, Items(1, "x"), t0);
    sweeper.join();
    // This has to come before Take, which empties the slot and would let the send succeed.
    EXPECT_FALSE(w->TrySend({}));  // exactly one result landed in the slot
    auto r = Take(w);
    EXPECT_TRUE(r.err.ok() || r.err.text() == "query time out");
  }
}

TEST(RecordQueryTest, QueryBodyAndTimes) {
  EXPECT_EQ(BuildRecordInfoXML(3, "34020000001320000001", "2023-11-15T06:13:20", "2023-11-15T07:13:20"),
            "<?xml version=\"1.0\"?>\n<Query>\n<CmdType>RecordInfo</CmdType>\n<SN>3</SN>\n"
            "<DeviceID>34020000001320000001</DeviceID>\n<StartTime>2023-11-15T06:13:20</StartTime>\n"
            "<EndTime>2023-11-15T07:13:20</EndTime>\n<Secrecy>0</Secrecy>\n<Type>all</Type>\n</Query>\n");
  using namespace std::chrono;
  // Ten digits are read as seconds and thirteen as milliseconds, so both values give the same
  // instant.
  EXPECT_EQ(intTotime(1700000000), utils::Time{seconds(1700000000)});
  EXPECT_EQ(intTotime(1700000000000), utils::Time{seconds(1700000000)});
  auto now = system_clock::now();
  // Zero and an 11-digit value fall back to the current time; 5 s covers the gap between the clock
  // readings.
  EXPECT_LT(abs(duration_cast<seconds>(intTotime(0) - now).count()), 5);
  EXPECT_LT(abs(duration_cast<seconds>(intTotime(17000000000) - now).count()), 5);  // 11 digits
}
