/*
 * Runs real programs for the tests and waits for what they do. Process forks a program with its
 * output in a log file and keeps the exit status; the two broker classes build on it, each with a
 * directory and ports of its own, and their constructors return once the broker can be reached.
 * LogCapture is separate and collects a logger's lines in memory behind a lock. Nearly all waiting
 * is done by polling with WaitUntil.
 */
#include "sdk/support/support.h"

#include "support/command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

// A completed connect to the loopback address is the whole test; it shows that something listens
// there, not what it is.
bool PortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Starts argv[0] with the test's own environment, in which entries from env replace inherited
// ones. execve doesn't search PATH, so argv[0] has to be a path. The constructor returns right
// after the fork: a failed start shows up later as exit status 126 (working directory) or 127
// (exec).
Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd,
                 std::string log_path)
    : log_(std::move(log_path)) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    all[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : all) envs.push_back(k + "=" + v);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened before the chdir, so a relative log path counts from the test's directory and not
    // from cwd.
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Standard input is empty, so a program that reads it gets end of file instead of waiting for
    // a terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setpgid(0, 0);
    // execve wants arrays of pointers that end in null; they point into argv and envs, which must
    // stay untouched until the call.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (!status_) Stop(5s);
}

// Asks through Wait, so finding that the process has ended also collects and stores its status.
bool Process::Running() {
  if (status_) return false;
  return !Wait(0ms).has_value();
}

// Once the status has been collected the system may give the pid to another process, hence the
// check before sending.
void Process::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// Returns the exit status, or nothing if the process is still running at the timeout. A death by
// signal is reported as 128 plus its number, so SIGKILL (9) gives 137. The result is kept because
// waitpid hands out a status only once.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto reaped = [&] {
    int st = 0;
    if (status_ || ::waitpid(pid_, &st, WNOHANG) != pid_) return status_.has_value();
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  };
  WaitUntil(reaped, timeout);
  return status_;
}

// Asks with SIGTERM, waits for the timeout, then kills and waits up to five seconds more; -1 means
// that no status could be collected even then. After the first success, further calls return the
// stored status.
int Process::Stop(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  if (auto st = Wait(timeout)) return *st;
  ::kill(pid_, SIGKILL);
  return Wait(5s).value_or(-1);
}

Mosquitto::Mosquitto() : port_(FreePort()), dir_(TempDir("mosquitto")) {
  WriteFile(dir_ + "/mosquitto.conf",
            "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\npersistence false\n");
  proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"},
                                    std::map<std::string, std::string>{}, dir_, dir_ + "/mosquitto.log");
  if (!WaitUntil([&] { return PortOpen(port_); }, 10s)) {
    throw std::runtime_error("mosquitto did not start: " + proc_->Output());
  }
}

Mosquitto::~Mosquitto() {
  Stop();
  std::filesystem::remove_all(dir_);
}

void Mosquitto::Stop() {
  if (proc_) proc_->Stop();
}

RabbitServer::RabbitServer() : dir_(TempDir("rabbitmq")) {
  // Ports are probed, not held: another test's server may take the broker's number before it
  // listens, and then "the port answers" says nothing. The broker is started again on other
  // ports until its port speaks AMQP.
  for (int attempt = 1;; ++attempt) {
    port_ = FreePort();
    epmd_port_ = FreePort();
    dist_port_ = FreePort();
    // Three probes in a row can name one port twice; the broker's own port then answers as epmd
    // does, and every AMQP connection fails with a socket error.
    while (epmd_port_ == port_) epmd_port_ = FreePort();
    while (dist_port_ == port_ || dist_port_ == epmd_port_) dist_port_ = FreePort();
    WriteFile(dir_ + "/enabled_plugins", "[].\n");
    WriteFile(dir_ + "/rabbitmq.conf", "listeners.tcp.default = 127.0.0.1:" + std::to_string(port_) + "\n");
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/lib/rabbitmq/bin/rabbitmq-server"}, Env(), dir_,
                                      dir_ + "/server.log");
    // The wait also ends when the server dies, so a failed start is reported early instead of
    // after two minutes. The second Running() check tells that case from an open port.
    if (!WaitUntil([&] { return PortOpen(port_) || !proc_->Running(); }, 120s) || !proc_->Running()) {
      throw std::runtime_error("rabbitmq-server did not start: " + proc_->Output());
    }
    Ctl("await_startup");
    if (SpeaksAmqp(port_)) return;
    // Taken before StopNode, which discards the process object and with it the access to its
    // output.
    const std::string out = proc_->Output();
    StopNode();
    if (attempt == 3) throw std::runtime_error("rabbitmq-server does not answer AMQP: " + out);
  }
}

bool RabbitServer::SpeaksAmqp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The protocol header; a broker answers with a method frame (type 1): Connection.Start.
    static const char kHeader[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
    // A server that accepts but stays silent counts as not speaking AMQP after ten seconds,
    // instead of blocking the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t first = 0;
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; otherwise SIGPIPE
    // could end the test process.
    ok = ::send(fd, kHeader, sizeof kHeader, MSG_NOSIGNAL) == ssize_t(sizeof kHeader) && ::recv(fd, &first, 1, 0) == 1 &&
         first == 1;
  }
  ::close(fd);
  return ok;
}

void RabbitServer::StopNode() {
  if (proc_) proc_->Stop(60s);
  proc_.reset();
  // epmd was started for this node on a port of its own: end it too.
  Process epmd({"/usr/bin/epmd", "-kill"}, {{"ERL_EPMD_PORT", std::to_string(epmd_port_)}}, dir_, dir_ + "/epmd.log");
  epmd.Wait(10s);
}

// Used for the server and for rabbitmqctl alike: both need the same node name, epmd port and HOME
// to find each other. The ports and paths belong to this instance, so nodes can run side by side;
// port 40001, for example, gives cdtest40001@localhost.
std::map<std::string, std::string> RabbitServer::Env() const {
  return {
      {"HOME", dir_},  // the Erlang cookie lives here
      {"RABBITMQ_NODENAME", "cdtest" + std::to_string(port_) + "@localhost"},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
      {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
      {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir_ + "/log"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
      {"RABBITMQ_CONFIG_FILE", dir_ + "/rabbitmq"},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_ + "/advanced.config"},
      {"RABBITMQ_CONF_ENV_FILE", dir_ + "/rabbitmq-env.conf"},
      {"RABBITMQ_PID_FILE", dir_ + "/rabbit.pid"},
      {"RABBITMQ_ALLOW_INPUT", ""},
  };
}

RabbitServer::~RabbitServer() {
  StopNode();
  std::filesystem::remove_all(dir_);
}

// Builds a shell line with the node's settings in front. Values are put in single quotes and so
// must not contain one; args is pasted as it is, so it may hold several words. Error output is
// returned together with normal output.
std::string RabbitServer::Ctl(const std::string& args) const {
  std::string cmd;
  for (auto& [k, v] : Env()) cmd += k + "='" + v + "' ";
  cmd += "/usr/lib/rabbitmq/bin/rabbitmqctl -q " + args + " 2>&1";
  return RunCommand(cmd).output;
}

// Erlang prints a pid in angle brackets, so only lines with a '<' are counted and other output is
// passed over.
int RabbitServer::Channels() const {
  auto out = Ctl("list_channels --no-table-headers pid");
  int n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find('<') != std::string::npos) ++n;
  }
  return n;
}

// The sink stores a copy of each line, since the view need not outlive the call, and locks because
// lines may come from several threads.
std::function<void(std::string_view)> LogCapture::Sink() {
  return [st = st_](std::string_view line) {
    std::lock_guard lk(st->mu);
    st->lines.emplace_back(line);
  };
}

// Returns a copy made under the lock, so callers can go through it while new lines are still
// arriving.
std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(st_->mu);
  return st_->lines;
}

std::string LogCapture::Text() const {
  std::string out;
  for (auto& l : Lines()) out += l;
  return out;
}

bool LogCapture::Has(std::string_view needle) const { return Count(needle) > 0; }

// Counts lines, not occurrences: a line that contains needle twice adds one.
size_t LogCapture::Count(std::string_view needle) const {
  size_t n = 0;
  for (auto& l : Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Every poll searches all lines captured so far, so a line logged before the call also satisfies
// it.
bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Has(needle); }, timeout);
}

}  // namespace testsupport
