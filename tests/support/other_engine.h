#pragma once
// A second engine: the media-server executable in a directory of its own, with the given
// settings, until destroyed. Tests of pulling and pushing between two processes use it.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testsupport {

class OtherEngine {
 public:
  explicit OtherEngine(const std::string& yaml);
  ~OtherEngine();
  OtherEngine(const OtherEngine&) = delete;
  OtherEngine& operator=(const OtherEngine&) = delete;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
