/*
 * Runs the media-server executable as a child process for the object's lifetime. The constructor
 * writes the settings into a new directory, builds a filtered environment and forks; the
 * destructor kills the child and deletes the directory.
 */
#include "support/other_engine.h"

#include "support/files.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

extern char** environ;

namespace testsupport {

OtherEngine::OtherEngine(const std::string& yaml) {
  // The counter keeps several engines of one test process in separate directories.
  static int n = 0;
  dir_ = std::filesystem::path(testsupport::TempPath("other-" + std::to_string(getpid()) + "-" + std::to_string(++n)));
  std::filesystem::create_directories(dir_ / "media_server");
  std::ofstream(dir_ / "media_server" / "config.yaml") << yaml;
  std::string exe = std::string(std::getenv("CD_BINARY_DIR")) + "/media-server";
  // The test's own overrides are not the other engine's.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("VEXA_") && !v.starts_with("GLOBAL_") && !v.starts_with("RTMP_") && !v.starts_with("RTSP_")) {
      env.emplace_back(v);
    }
  }
  env.push_back("VEXA_SETTING_DIR=" + (dir_ / "settings").string());
  env.push_back("VEXA_FATAL_LOG=" + (dir_ / "fatal").string());
  // envp points into the strings of env, so env must not change from here on.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{exe.data(), nullptr};
  std::string cwd = dir_.string();
  // Everything that allocates is done before the fork, as the child of a multithreaded process may
  // only make async-signal-safe calls until execve.
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

OtherEngine::~OtherEngine() {
  kill(pid_, SIGKILL);
  // Reaping the child first means it can no longer write into the directory being removed.
  waitpid(pid_, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
