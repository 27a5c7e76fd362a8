#pragma once
// Slots: a sequence that keeps its cleared elements (and their own storage) for reuse, so that a
// frame refilled every turn of the ring allocates nothing once it has seen its largest content.
// Elements need Clear(). References are invalidated by Push when the storage grows.
#include <cstddef>
#include <vector>

namespace engine::util {

template <class T>
class Slots {
 public:
  // A cleared element appended at the end.
  T& Push() {
    if (n_ == items_.size()) items_.emplace_back();
    return items_[n_++];
  }
  void PopBack() {
    if (n_) items_[--n_].Clear();
  }
  void Clear() {
    for (size_t i = 0; i < n_; ++i) items_[i].Clear();
    n_ = 0;
  }
  // Drops the kept elements too (frames leaving the ring for good).
  void Release() {
    items_.clear();
    items_.shrink_to_fit();
    n_ = 0;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& front() { return items_[0]; }
  const T& front() const { return items_[0]; }
  T& back() { return items_[n_ - 1]; }
  const T& back() const { return items_[n_ - 1]; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + n_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + n_; }

 private:
  std::vector<T> items_;
  size_t n_ = 0;
};

}  // namespace engine::util
