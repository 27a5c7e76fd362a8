/*
 * Exercises two linked structures: a list whose items know their list and pool, and a ring whose
 * nodes are joined by raw pointers. List items move between a list, the caller and a pool, and an
 * item must be detached before it can be pushed again. Ring nodes are owned outside the ring, so
 * their owner has to outlive every use of the links.
 */
#include "engine/util/list.h"
#include "engine/util/ring.h"
#include "support/pool_size_guard.h"

#include <gtest/gtest.h>

#include <vector>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace list_test_cases {

using namespace engine::util;

namespace {
template <class T>
std::vector<T> Values(List<T>& l) {
  std::vector<T> out;
  l.Range([&](T& v) {
    out.push_back(v);
    // Returning true asks Range to go on to the next item.
    return true;
  });
  return out;
}
std::vector<int> RingValues(Ring<int>* r) {
  std::vector<int> out;
  r->Do([&](int v) { out.push_back(v); });
  return out;
}
// The nodes are owned by keep and the returned pointer is just a way in, so keep must stay alive
// as long as the ring is used.
Ring<int>* MakeRing(std::vector<std::unique_ptr<Ring<int>>>& keep, std::initializer_list<int> vals) {
  Ring<int>* first = nullptr;
  for (int v : vals) {
    keep.push_back(std::make_unique<Ring<int>>());
    Ring<int>* n = keep.back().get();
    n->Value = v;
    if (first) {
      // In a ring, the node before the first is the last one, so linking after it appends and
      // keeps the order of vals.
      first->Prev()->Link(n);
    } else {
      // A fresh node forms a ring of one, so its Next is the node itself.
      first = n->Next();
    }
  }
  return first;
}
}  // namespace

TEST(ListTest, PushShiftUnshiftRange) {
  List<int> l;
  l.PushValue(2);
  l.PushValue(3);
  l.UnshiftValue(1);
  EXPECT_EQ(l.Length, 3);
  EXPECT_EQ(Values(l), (std::vector<int>{1, 2, 3}));
  std::vector<int> firstTwo;
  l.Range([&](int v) {
    firstTwo.push_back(v);
    // The item that makes the callback return false has already been delivered: 2 is collected,
    // and 3 is never visited.
    return v < 2;
  });
  EXPECT_EQ(firstTwo, (std::vector<int>{1, 2}));
  EXPECT_EQ(l.ShiftValue(), 1);
  // Shift hands over the item itself, not just its value. Its list pointer is cleared, which is
  // what lets it be pushed again below.
  auto* item = l.Shift();
  EXPECT_EQ(item->Value, 2);
  EXPECT_EQ(item->list, nullptr);
  EXPECT_TRUE(l.Push(item).ok());
  EXPECT_TRUE(l.Push(item).Is(ErrItemAlreadyInList));
  EXPECT_EQ(Values(l), (std::vector<int>{3, 2}));
  // The item holding 2 is last at this point, so 9 becomes the new end.
  item->InsertAfterValue(9);
  l.Front()->InsertBeforeValue(0);
  EXPECT_EQ(Values(l), (std::vector<int>{0, 3, 2, 9}));
  EXPECT_TRUE(l.Root()->IsRoot());
  EXPECT_FALSE(l.Front()->IsRoot());
  List<int> other;
  l.Transfer(other);
  EXPECT_EQ(l.Length, 0);
  EXPECT_EQ(Values(other), (std::vector<int>{0, 3, 2, 9}));
  other.Clear();
  EXPECT_EQ(other.Length, 0);
  // An empty list gives the type's default value, so the result alone cannot tell an empty list
  // from a stored 0.
  EXPECT_EQ(l.ShiftValue(), 0);  // empty
}

TEST(ListTest, RecycleReturnsItemsToTheirPoolUpToPoolSize) {
  testsupport::PoolSizeGuard pool_size(2);
  Pool<int> pool;
  List<int> l;
  for (int i = 0; i < 3; ++i) {
    auto* item = pool.Get();  // new items that belong to pool
    EXPECT_EQ(item->Pool, &pool);
    item->Value = i;
    l.Push(item);
  }
  // Each item goes back to the pool it came from until that holds two.
  l.Recycle();
  EXPECT_EQ(l.Length, 0);
  EXPECT_EQ(pool.Length, 2);           // the third was freed
  EXPECT_EQ(pool.Front()->Value, 0);   // values kept: reset is off
  auto* reused = pool.Get();
  EXPECT_EQ(reused->Value, 0);
  reused->reset = true;
  reused->Recycle();
  EXPECT_EQ(pool.Back()->Value, 0);  // reset clears
  // Two items are pooled here. Get takes one, and with the limit at 0 it cannot return, so the
  // length stays at 1 and again must not be used after Recycle.
  pool_size.Set(0);
  auto* again = pool.Get();
  again->Value = 5;
  again->Recycle();  // may not go back: deleted
  EXPECT_EQ(pool.Length, 1);
}

TEST(RingTest, ListOperations) {
  std::vector<std::unique_ptr<Ring<int>>> keep;
  Ring<int>* r = MakeRing(keep, {0, 1, 2, 3, 4});
  EXPECT_EQ(r->Len(), 5);
  EXPECT_EQ(r->Move(2)->Value, 2);
  EXPECT_EQ(r->Move(-1)->Value, 4);
  // Moves wrap around: 7 steps in a ring of 5 end where 2 steps do.
  EXPECT_EQ(r->Move(7)->Value, 2);
  // Takes out the two nodes after r, not r itself, and closes both parts into rings of their own.
  Ring<int>* cut = r->Unlink(2);
  EXPECT_EQ(RingValues(cut), (std::vector<int>{1, 2}));
  EXPECT_EQ(RingValues(r), (std::vector<int>{0, 3, 4}));
  EXPECT_EQ(r->Unlink(0), nullptr);
  // Splices the whole cut ring in right after r and returns the node that used to follow r, which
  // is 3.
  Ring<int>* old = r->Link(cut);
  EXPECT_EQ(old->Value, 3);
  EXPECT_EQ(RingValues(r), (std::vector<int>{0, 1, 2, 3, 4}));
  Ring<int> lone;
  EXPECT_EQ(lone.Len(), 1);
  EXPECT_EQ(lone.Next(), &lone);
  EXPECT_EQ(RingLen<int>(nullptr), 0);
}

}  // namespace list_test_cases
