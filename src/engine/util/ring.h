#pragma once
// Ring: a node of a circular doubly linked list (the frame ring). A node whose links are empty
// behaves as a ring of one node. Links are atomics because reader tasks follow Next() while the
// ring's single writer relinks nodes (grow, shrink, replace a busy frame); nodes are never freed
// while the ring lives, so a reader always follows a valid pointer.
#include <atomic>
#include <utility>

namespace engine::util {

template <class T>
class Ring {
 public:
  T Value{};

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  Ring* Next() {
    Ring* n = next_.load(std::memory_order_acquire);
    return n ? n : Init();
  }
  Ring* Prev() {
    Ring* p = prev_.load(std::memory_order_acquire);
    return p ? p : Init();
  }
  // The node n steps forward (n > 0) or backward (n < 0).
  Ring* Move(int n) {
    Ring* r = this;
    if (!next_.load(std::memory_order_relaxed)) return Init();
    for (; n < 0; ++n) r = r->Prev();
    for (; n > 0; --n) r = r->Next();
    return r;
  }
  // Joins ring s after this node (s's first node becomes this node's successor, the old successor
  // follows s's last node) and returns the old successor. With s in this node's own ring, the
  // nodes between are cut out instead.
  Ring* Link(Ring* s) {
    Ring* n = Next();
    if (s) {
      Ring* p = s->Prev();
      // Close the far end first so that a reader crossing the new link finds a complete chain.
      p->next_.store(n, std::memory_order_release);
      n->prev_.store(p, std::memory_order_release);
      s->prev_.store(this, std::memory_order_release);
      next_.store(s, std::memory_order_release);
    }
    return n;
  }
  // Removes the n nodes after this one and returns them as a ring of their own (nullptr for n <= 0).
  Ring* Unlink(int n) {
    if (n <= 0) return nullptr;
    return Link(Move(n + 1));
  }
  int Len() {
    int n = 1;
    for (Ring* p = Next(); p != this; p = p->Next()) ++n;
    return n;
  }
  // Calls f on every value, starting with this node.
  template <class F>
  void Do(F&& f) {
    f(Value);
    for (Ring* p = Next(); p != this; p = p->Next()) f(p->Value);
  }

 private:
  Ring* Init() {
    next_.store(this, std::memory_order_release);
    prev_.store(this, std::memory_order_release);
    return this;
  }
  std::atomic<Ring*> next_{nullptr};
  std::atomic<Ring*> prev_{nullptr};
};

// Len of a possibly absent ring.
template <class T>
int RingLen(Ring<T>* r) {
  return r ? r->Len() : 0;
}

}  // namespace engine::util
