/*
 * Runs a shell line through a pipe, reads its output to the end before closing, and reduces the
 * wait status to an exit code, or -1 without a normal exit.
 */
#include "support/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace testsupport {

CommandResult RunCommand(const std::string& cmd, const CommandOptions& o) {
  std::string line = cmd;
  if (o.limit.count() > 0) line = "timeout " + std::to_string(o.limit.count()) + " " + line;
  if (o.join_stderr) line += " 2>&1";
  CommandResult r;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace testsupport
