// Names from the replay API's query against the replay directory.
#include "engine/replay/replay_path.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace engine::replay {
namespace {

namespace fs = std::filesystem;

// The file secret.mp4 lies beside root rather than in it, so a name that gets out would find a
// real file and not just a missing one. The process ID keeps test processes running side by side
// apart, and base is declared before root because root is built from it.
struct Dirs {
  fs::path base = fs::temp_directory_path() / ("replay-path-" + std::to_string(getpid()));
  fs::path root = base / "replays";
  Dirs() {
    fs::create_directories(root / "cam");
    fs::create_directories(root / "sub");
    std::ofstream(root / "cam" / "a.mp4") << "x";
    std::ofstream(base / "secret.mp4") << "x";
    fs::create_symlink(base / "secret.mp4", root / "out.mp4");
    fs::create_symlink(root / "cam" / "a.mp4", root / "in.mp4");
  }
  ~Dirs() { fs::remove_all(base); }
};

TEST(ReplayPathTest, OnlyFilesInsideTheDirectory) {
  Dirs d;
  // Dot segments are refused even where they resolve to cam/a.mp4 inside root, and so is an empty
  // name.
  struct Case {
    const char* name;
    std::string dump;
    const char* want;  // file below root, or empty for a refusal
    // Picks the expected error when want is empty: missing file if set, otherwise a path that
    // escapes.
    bool missing = false;
  } cases[] = {
      {"plain", "cam/a.mp4", "cam/a.mp4"},
      {"dot segments inside", "./cam/../cam/a.mp4", ""},
      {"parent", "../secret.mp4", ""},
      {"parent in the middle", "cam/../../secret.mp4", ""},
      {"absolute", (d.base / "secret.mp4").string(), ""},
      {"backslash root", "\\secret.mp4", ""},
      {"link leaving", "out.mp4", ""},
      {"link staying", "in.mp4", "cam/a.mp4"},
      {"missing", "cam/b.mp4", "", true},
      {"directory", "sub", "", true},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReplayPath(d.root.string(), c.dump);
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // A link is answered with its target, so in.mp4 must give the path of cam/a.mp4; canonical
      // also resolves links in the temporary directory's own path.
      EXPECT_EQ(*got, fs::canonical(d.root / c.want).string());
    } else if (c.missing) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrReplayFileMissing)) << got.error().text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrReplayPathEscapes)) << got.error().text();
    }
  }
}

TEST(ReplayPathTest, MissingDirectoryIsAMissingFile) {
  auto got = ReplayPath("/nonexistent-replay-dir", "a.mp4");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrReplayFileMissing));
}

}  // namespace
}  // namespace engine::replay
