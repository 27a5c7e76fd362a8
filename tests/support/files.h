#pragma once
// Files of a test: fresh temporary directories and whole-file reads and writes.
#include <string>

namespace testsupport {

// A fresh directory under the system temp dir.
std::string TempDir(const std::string& prefix);
// A fresh directory under the system temp dir, removed with all it holds when this goes.
struct ScopedTempDir {
  explicit ScopedTempDir(const std::string& prefix) : path(TempDir(prefix)) {}
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string path;
};
// A path named name inside one temporary directory of this test process (made at the first call).
std::string TempPath(const std::string& name);
// The file's whole text; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes text as the whole file, making its directory first.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace testsupport
