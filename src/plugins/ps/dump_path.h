#pragma once
// Where a stream's dump file goes: the stream path joined under the dump directory. Both come
// from outside (HTTP query, invites), so a stream path that would leave the directory is refused.
#include "engine/util/error.h"

#include <string>

namespace plugins::ps {

extern const engine::util::Error ErrDumpPathEscapes;  // "dump path leaves the dump directory"

// dir/streamPath (its query removed); ErrDumpPathEscapes for an absolute stream path or one with
// ".." segments.
engine::util::Result<std::string> DumpPath(const std::string& dir, const std::string& streamPath);
// A relative path that stays below the working directory; ErrDumpPathEscapes otherwise.
engine::util::Error CheckContained(const std::string& path);

}  // namespace plugins::ps
