#pragma once
// Sets the process-wide pool size for one test and puts the previous value back when the test
// ends, also when it stops at a failed assertion: tests of one binary share the global.
#include "engine/util/bytes_pool.h"

namespace testsupport {

class PoolSizeGuard {
 public:
  explicit PoolSizeGuard(int size) : saved_(engine::util::PoolSize.load()) { Set(size); }
  ~PoolSizeGuard() { engine::util::PoolSize = saved_; }
  PoolSizeGuard(const PoolSizeGuard&) = delete;
  PoolSizeGuard& operator=(const PoolSizeGuard&) = delete;

  // Changes the size within the test; the value before the guard still comes back.
  void Set(int size) { engine::util::PoolSize = size; }

 private:
  int saved_;
};

}  // namespace testsupport
