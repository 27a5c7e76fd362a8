/*
 * Turns a requested file name into a resolved path below a root directory, checking first the text
 * of the name and then, once links are resolved, the place it leads to.
 */
#include "engine/replay/replay_path.h"

#include <algorithm>
#include <filesystem>

namespace engine::replay {

namespace fs = std::filesystem;

const util::Error ErrReplayPathEscapes("dump path leaves the replay directory");
const util::Error ErrReplayFileMissing("no such dump file");

util::Result<std::string> ReplayPath(const std::string& dir, const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return ErrReplayPathEscapes;
  const fs::path rel(name);
  if (rel.has_root_name()) return ErrReplayPathEscapes;
  for (const auto& part : rel) {
    if (part == "..") return ErrReplayPathEscapes;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  if (ec) return util::Error::Wrap(ErrReplayFileMissing, name);
  const fs::path file = fs::canonical(root / rel, ec);
  if (ec) return util::Error::Wrap(ErrReplayFileMissing, name);
  // A link inside the directory may point anywhere: judge where it lands.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // Whole components are compared: with root /data/rec, the file /data/rec2/a stops at rec against
  // rec2 and is refused, though a string prefix test would accept it.
  if (r != root.end()) return ErrReplayPathEscapes;
  if (!fs::is_regular_file(file, ec)) return util::Error::Wrap(ErrReplayFileMissing, name);
  return file.string();
}

}  // namespace engine::replay
