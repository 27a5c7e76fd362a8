#pragma once
// Where a replayed file is: the name from the request below the replay directory. The name
// comes from outside, so it must be relative, hold no ".." and, with links resolved, still lie
// inside the directory.
#include "engine/util/error.h"

#include <string>

namespace engine::replay {

extern const util::Error ErrReplayPathEscapes;  // "dump path leaves the replay directory"
extern const util::Error ErrReplayFileMissing;  // "no such dump file"

// The file's path (links resolved); ErrReplayPathEscapes for a name that leaves dir,
// ErrReplayFileMissing (wrapped with the name) when no regular file is there.
util::Result<std::string> ReplayPath(const std::string& dir, const std::string& name);

}  // namespace engine::replay
