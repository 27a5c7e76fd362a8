/*
 * Starts sipp with arguments built from SippOptions and keeps its logs in a temporary directory
 * for Errors. The constructor launches the process, Poll collects its exit status once, and Wait
 * repeats Poll until a deadline. status_ is shared by them all: -1 means not yet collected, and
 * the destructor then stops and reaps the child itself.
 */
#include "plugins/gb28181/support/sipp.h"

#include "support/wait.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace gbtest {

std::string Scenario(const std::string& name) {
  const char* src = std::getenv("CD_SOURCE_DIR");
  std::string root = src ? src : ".";
  return root + "/tests/plugins/gb28181/sipp/" + name;
}

Sipp::Sipp(SippOptions o) : o_(std::move(o)) {
  port_ = o_.local_port ? o_.local_port : FreePort();
  char tmpl[] = "/tmp/gbsipp.XXXXXX";
  // If no directory can be made, logs go straight into /tmp; the prefix test in the destructor
  // then keeps /tmp from being removed.
  dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  std::vector<std::string> args = {"sipp", "-sf", Scenario(o_.scenario), "-i", "127.0.0.1", "-p",
                                   std::to_string(port_), "-t", o_.tcp ? "t1" : "u1", "-m",
                                   std::to_string(o_.calls), "-nostdin", "-timeout",
                                   std::to_string(o_.timeout.count()) + "s", "-timeout_error", "-trace_err",
                                   "-error_file", dir_ + "/errors.log", "-max_socket", "100"};
  for (auto& [k, v] : o_.keys) {
    args.push_back("-key");
    args.push_back(k);
    args.push_back(v);
  }
  for (auto& e : o_.extra) args.push_back(e);
  if (!o_.remote.empty()) args.push_back(o_.remote);

  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir_ + "/screen.log";
  // stdout opens the file first and empties it; stderr opens it second, without O_TRUNC.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string cwd = dir_;
  // posix_spawnp returns the error number itself instead of setting errno.
  int rc = posix_spawnp(&pid_, "sipp", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start sipp");
}

Sipp::~Sipp() {
  // Once Poll has reaped the child its pid may belong to another process, so it is signalled only
  // while the status is uncollected.
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (dir_.rfind("/tmp/gbsipp.", 0) == 0) [[maybe_unused]] int r = std::system(cmd.c_str());
}

bool Sipp::WaitReady(std::chrono::milliseconds deadline) const { return WaitBound(port_, o_.tcp, deadline); }

int Sipp::Wait(std::chrono::milliseconds deadline) {
  testsupport::WaitUntil([&] { return Poll().has_value(); }, deadline);
  return status_;
}

std::optional<int> Sipp::Poll() {
  // The status is kept because a child can be reaped only once; a second waitpid would fail.
  if (status_ != -1) return status_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
  // Death by a signal is reported the shell's way: SIGTERM, 15, gives 143, which cannot be taken
  // for success.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::string Sipp::Errors() const {
  std::stringstream ss;
  for (auto* f : {"/errors.log", "/screen.log"}) {
    std::ifstream in(dir_ + f);
    ss << in.rdbuf() << "\n";
  }
  return ss.str();
}

}  // namespace gbtest
