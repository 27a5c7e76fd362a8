#pragma once
// Stream paths as publishers and subscribers give them: "live/test?bufferTime=2s". The path part
// names the stream; the query becomes the IO's Args.
#include "engine/util/error.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Query arguments: name → values in order of appearance.
using Args = std::map<std::string, std::vector<std::string>>;

// The first value of an argument, empty when absent.
std::string ArgValue(const Args& args, std::string_view name);
bool HasArg(const Args& args, std::string_view name);

struct StreamURL {
  std::string Path;  // decoded, without query
  Args Query;
};

// Trims "/" at both ends and reads the rest as a relative URL: the decoded path and the query.
// Fails on a bad %-escape, a control character, or a colon in the first segment.
util::Result<StreamURL> ParseStreamURL(std::string_view streamPath);

struct PathParts {
  std::string AppName;     // segments between the first and the last, joined by "/"
  std::string StreamName;  // the last segment
};
// None when the path has fewer than two segments.
std::optional<PathParts> SplitStreamPath(std::string_view path);

// The part of a stream path before "?".
std::string_view PathWithoutQuery(std::string_view streamPath);

}  // namespace engine
