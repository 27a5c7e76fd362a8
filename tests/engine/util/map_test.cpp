/*
 * Checks the map's atomic operations: a store that one of several racing threads wins, iteration
 * that tolerates changes, and a delete that depends on the value.
 */
#include "engine/util/map.h"

#include <gtest/gtest.h>

#include <thread>

using engine::util::Map;

TEST(MapTest, LoadOrStoreHasOneWinnerUnderRace) {
  Map<std::string, int> m;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // loaded is false just for the thread whose own value was stored.
      auto [v, loaded] = m.LoadOrStore("live/test", i);
      if (!loaded) winners++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(m.Len(), 1u);
}

TEST(MapTest, RangeOnSnapshotMayModifyAndCompareAndDeleteKeepsNewOwner) {
  Map<int, int> m;
  for (int i = 0; i < 10; ++i) m.Set(i, i);
  int seen = 0;
  // Range walks a snapshot, so deleting inside the callback is allowed. The fourth call returns
  // false, which leaves 6 of 10 entries.
  m.Range([&](const int& k, const int&) {
    m.Delete(k);
    return ++seen < 4;
  });
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(m.Len(), 6u);
  m.Set(42, 1);
  EXPECT_FALSE(m.CompareAndDelete(42, 2));
  EXPECT_TRUE(m.CompareAndDelete(42, 1));
  EXPECT_FALSE(m.Has(42));
}
