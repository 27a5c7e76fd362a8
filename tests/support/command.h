#pragma once
// Runs a peer tool (ffmpeg, ffprobe, rabbitmqctl) through the shell and collects what it prints.
#include <chrono>
#include <string>

namespace testsupport {

struct CommandResult {
  int status = -1;  // the exit status; -1 when it could not start or a signal ended it
  std::string output;
};

struct CommandOptions {
  // Ends the command after this long (0: no limit); a peer that hangs must not hang the test.
  std::chrono::seconds limit{0};
  // Collect standard error too, so a failure message shows why.
  bool join_stderr = false;
};

// cmd is shell text: quote file names and URLs in it.
CommandResult RunCommand(const std::string& cmd, const CommandOptions& o = {});

}  // namespace testsupport
