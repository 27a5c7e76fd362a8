#pragma once
// Map: a concurrent map for the registries (streams, devices, channels, SSRC routes).
// Range works on a snapshot, so callbacks may touch the map.
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine::util {

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  std::optional<V> Get(const K& k) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  bool Has(const K& k) const {
    std::lock_guard lk(mu_);
    return m_.count(k) != 0;
  }
  void Set(const K& k, V v) {
    std::lock_guard lk(mu_);
    m_.insert_or_assign(k, std::move(v));
  }
  // The existing value and true, or stores v and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& k, V v) {
    std::lock_guard lk(mu_);
    auto [it, inserted] = m_.try_emplace(k, std::move(v));
    return {it->second, !inserted};
  }
  // Removes and returns the value.
  std::optional<V> Delete(const K& k) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }
  // Removes k only while it still maps to v (a later owner keeps its entry).
  bool CompareAndDelete(const K& k, const V& v) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end() || !(it->second == v)) return false;
    m_.erase(it);
    return true;
  }
  std::size_t Len() const {
    std::lock_guard lk(mu_);
    return m_.size();
  }
  std::vector<std::pair<K, V>> Snapshot() const {
    std::lock_guard lk(mu_);
    return {m_.begin(), m_.end()};
  }
  // Calls fn on a snapshot until it returns false.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    for (auto& [k, v] : Snapshot()) {
      if (!fn(k, v)) return;
    }
  }
  // Runs fn under the lock on the entry (inserted default when absent); for atomic updates.
  template <class F>
  auto Update(const K& k, F&& fn) {
    std::lock_guard lk(mu_);
    return fn(m_[k]);
  }
  void Clear() {
    std::lock_guard lk(mu_);
    m_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

}  // namespace engine::util
