/*
 * Joins a stream path to the dump directory after CheckContained has refused paths that lead out
 * of it.
 */
#include "plugins/ps/dump_path.h"

#include <filesystem>

namespace plugins::ps {

const engine::util::Error ErrDumpPathEscapes("dump path leaves the dump directory");

engine::util::Error CheckContained(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return ErrDumpPathEscapes;
  for (const auto& part : std::filesystem::path(path)) {
    // Whole components are compared, so "a..b" passes and "a/../b" does not.
    if (part == "..") return ErrDumpPathEscapes;
  }
  return {};
}

engine::util::Result<std::string> DumpPath(const std::string& dir, const std::string& streamPath) {
  const std::string path = streamPath.substr(0, streamPath.find('?'));
  // Must come before lexically_normal, which would fold ".." segments away.
  if (auto err = CheckContained(path)) return err;
  return (std::filesystem::path(dir) / path).lexically_normal().string();
}

}  // namespace plugins::ps
