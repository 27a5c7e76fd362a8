#pragma once
// Intrusive circular lists with item pools. A List is a root item plus Length; items link through
// the root. An item may belong to a Pool (a free list of the same layout) that takes it back on
// Recycle while the pool holds fewer than PoolSize items. Items are heap objects owned by the
// list or pool they are in; one that is recycled and cannot go back is deleted.
// Used by the writer task of one track only (not thread-safe).
#include "engine/util/bytes_pool.h"
#include "engine/util/error.h"

#include <utility>

namespace engine::util {

extern const Error ErrItemAlreadyInList;  // "item already in list"

template <class T>
class List;

template <class T>
struct ListItem {
  T Value{};
  ListItem* Next = nullptr;
  ListItem* Pre = nullptr;
  List<T>* Pool = nullptr;  // where Recycle returns the item
  List<T>* list = nullptr;  // the list it is in
  bool reset = false;       // clear Value when recycled

  bool IsRoot() const;
  // Links this detached item before/after other (which is in a list).
  Error InsertBefore(ListItem* other);
  Error InsertAfter(ListItem* other);
  ListItem* InsertBeforeValue(T v);
  ListItem* InsertAfterValue(T v);
  // Calls f on the values (items) from this one to the end of its list until f returns false.
  template <class F>
  void Range(F&& f) {
    for (ListItem* p = this; p && !p->IsRoot(); p = p->Next) {
      if (!f(p->Value)) return;
    }
  }
  template <class F>
  void RangeItem(F&& f) {
    for (ListItem* p = this; p && !p->IsRoot();) {
      ListItem* n = p->Next;
      if (!f(p)) return;
      p = n;
    }
  }
  // Gives the item up: back to its pool when allowed, else its value is cleared and, when it is
  // in no list, it is deleted. Do not use the item afterwards unless it stayed in a list.
  void Recycle();
  // Removes the item from its list (no recycling).
  void Detach();
};

template <class T>
class List {
 public:
  List() {
    root_.Next = root_.Pre = &root_;
    root_.list = this;
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { DeleteAll(); }

  int Length = 0;

  ListItem<T>* Front() const { return Length ? root_.Next : nullptr; }
  ListItem<T>* Back() const { return Length ? root_.Pre : nullptr; }
  ListItem<T>* Root() { return &root_; }

  // Appends a new item holding v, with reset set.
  ListItem<T>* PushValue(T v) {
    auto* item = new ListItem<T>{std::move(v)};
    item->reset = true;
    Push(item);
    return item;
  }
  Error Push(ListItem<T>* item) { return item->InsertBefore(&root_); }
  Error Unshift(ListItem<T>* item) { return item->InsertAfter(&root_); }
  ListItem<T>* UnshiftValue(T v) {
    auto* item = new ListItem<T>{std::move(v)};
    item->reset = true;
    Unshift(item);
    return item;
  }
  // Removes and returns the first item (owned by the caller now), or nullptr.
  ListItem<T>* Shift() {
    if (!Length) return nullptr;
    ListItem<T>* item = root_.Next;
    item->Detach();
    return item;
  }
  // The first value, removed (its item is recycled); a default value when empty.
  T ShiftValue() {
    ListItem<T>* item = Shift();
    if (!item) return T{};
    T v = std::move(item->Value);
    item->Recycle();
    return v;
  }
  // The first item, or a new one whose Pool is this list.
  ListItem<T>* PoolShift() {
    if (ListItem<T>* item = Shift()) return item;
    auto* item = new ListItem<T>{};
    item->Pool = this;
    return item;
  }
  ListItem<T>* Get() { return PoolShift(); }

  template <class F>
  void Range(F&& f) {
    if (Length) root_.Next->Range(std::forward<F>(f));
  }
  template <class F>
  void RangeItem(F&& f) {
    if (Length) root_.Next->RangeItem(std::forward<F>(f));
  }
  // Empties the list without recycling (the items are deleted).
  void Clear() { DeleteAll(); }
  // Shifts every item and recycles it.
  void Recycle() {
    while (ListItem<T>* item = Shift()) item->Recycle();
  }
  // Shifts every item and pushes it into target.
  void Transfer(List& target) {
    while (ListItem<T>* item = Shift()) target.Push(item);
  }

 private:
  friend struct ListItem<T>;
  void DeleteAll() {
    while (ListItem<T>* item = Shift()) delete item;
  }
  ListItem<T> root_;
};

// A free list of items.
template <class T>
using Pool = List<T>;

template <class T>
bool ListItem<T>::IsRoot() const {
  return list && &list->root_ == this;
}

template <class T>
Error ListItem<T>::InsertBefore(ListItem* other) {
  if (list) return ErrItemAlreadyInList;
  Pre = other->Pre;
  Next = other;
  other->Pre->Next = this;
  other->Pre = this;
  list = other->list;
  ++list->Length;
  return {};
}

template <class T>
Error ListItem<T>::InsertAfter(ListItem* other) {
  if (list) return ErrItemAlreadyInList;
  Next = other->Next;
  Pre = other;
  other->Next->Pre = this;
  other->Next = this;
  list = other->list;
  ++list->Length;
  return {};
}

template <class T>
ListItem<T>* ListItem<T>::InsertBeforeValue(T v) {
  auto* item = new ListItem{std::move(v)};
  item->reset = true;
  item->InsertBefore(this);
  return item;
}

template <class T>
ListItem<T>* ListItem<T>::InsertAfterValue(T v) {
  auto* item = new ListItem{std::move(v)};
  item->reset = true;
  item->InsertAfter(this);
  return item;
}

template <class T>
void ListItem<T>::Detach() {
  if (!list || IsRoot()) return;
  Pre->Next = Next;
  Next->Pre = Pre;
  --list->Length;
  Next = Pre = nullptr;
  list = nullptr;
}

template <class T>
void ListItem<T>::Recycle() {
  bool back = Pool && Pool != list && Pool->Length < PoolSize.load(std::memory_order_relaxed);
  if (reset || !back) Value = T{};
  if (back) {
    Detach();
    Pool->Push(this);
    return;
  }
  Pool = nullptr;
  if (!list) delete this;
}

}  // namespace engine::util
