// camera-sim against the real media-server: it registers (with digest) with its channels, the server's
// pre-pull invites them, HTTP-FLV viewers get its video, PTZ reaches it, and SIGTERM
// unregisters it. Media over TCP (the server listens) and over UDP. The TCP setup where the
// server connects to the camera, which the media server never offers, is played by a bare SIP
// agent that reads the RTP itself.
#include "plugins/gb28181/sip/agent.h"
#include "support/command.h"
#include "support/http_client.h"
#include "support/wait.h"

#include "engine/util/task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Fetch;
using testsupport::WaitUntil;

namespace {

// The camera is started without any ID arguments, so these IDs must equal the ones it uses by
// default. The password is written into the server's configuration and passed to the camera, so
// both sides work out the same digest.
const std::string kDevice = "34020000001320000001";
const std::string kChannel1 = "34020000001310000001";
const std::string kChannel2 = "34020000001310000002";
const std::string kPassword = "12345678";

// A child process whose standard output is collected line by line.
class Child {
 public:
  // Starts exe in cwd with its standard output on a pipe; standard error stays that of the test.
  // If the pipe cannot be made, pid_ stays -1 and no reader thread exists.
  Child(const std::string& exe, std::vector<std::string> args, const fs::path& cwd) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Once standard output refers to the write end, both original descriptors are surplus in the
      // child.
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      // _exit skips the exit handlers and stdio buffers copied from the test process, which would
      // otherwise run or be written a second time. 127 is the shell's status for a command that
      // could not be run.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      // The pointers refer to exe and args themselves, which stay alive until execv replaces the
      // process; the null entry ends the list.
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    // The parent has to give up its write end: while it is open, read never reports end of file
    // and the join in the destructor would hang.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      std::string partial;
      // A read can end in the middle of a line, so the rest waits in partial: "regis" followed by
      // "tered\nin" stores "registered" and keeps "in". Text without a final newline is dropped
      // when the child ends.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        partial.append(buf, size_t(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
          std::lock_guard lk(mu_);
          lines_.push_back(partial.substr(0, nl));
        }
      }
      close(fd);
    });
  }
  ~Child() {
    // The order matters: killing the child closes its end of the pipe, which lets the reader see
    // end of file, and only then can the join return. A child already reaped by Stop is skipped,
    // since its process ID may belong to another process by now.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  // The first line starting with prefix, once it is printed (empty after the deadline).
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds deadline) {
    // Each poll searches from the oldest line, so a line printed before the call is found too, and
    // of several matches the first one wins.
    std::string found;
    WaitUntil([&] {
      std::lock_guard lk(mu_);
      for (auto& l : lines_) {
        // rfind with position 0 compares at the start of the line only, so a prefix further inside
        // does not match.
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    }, deadline);
    return found;
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }
  // Sends sig and returns the exit status (-1 when it did not end within the deadline).
  int Stop(int sig, std::chrono::milliseconds deadline = 30s) {
    // With WNOHANG waitpid returns 0 while the child runs, so the wait can be polled. A child
    // ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    kill(pid_, sig);
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline)) return -1;
    // The process is reaped now, so the destructor must not signal or wait for this ID again.
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The channel IDs the server lists for the device; nullopt when the device is not listed.
std::optional<std::vector<std::string>> ListedChannels(uint16_t http) {
  auto r = Fetch("GET", http, "/gb28181/api/list");
  if (!r || r->status != 200) return std::nullopt;
  // With exceptions switched off, a body that is not JSON becomes a discarded value, which fails
  // the array test below instead of throwing inside a poll.
  auto list = nlohmann::json::parse(r->body, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  for (auto& d : list) {
    if (d["ID"] != kDevice) continue;
    // A device that is listed without channels gives an empty vector, which callers can tell from
    // nullopt.
    std::vector<std::string> ids;
    if (d["Channels"].is_array()) {
      for (auto& c : d["Channels"]) ids.push_back(c["DeviceID"].get<std::string>());
    }
    // Sorted so that the comparison in the test does not depend on the order in which the server
    // lists them.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  return std::nullopt;
}

// A failed request, another status or an unreadable body all count as "not listed", so a poll
// simply tries again.
bool StreamListed(uint16_t http, const std::string& path) {
  auto r = Fetch("GET", http, "/api/summary");
  if (!r || r->status != 200) return false;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j["Streams"].is_array()) return false;
  for (auto& s : j["Streams"]) {
    if (s["Path"] == path) return true;
  }
  return false;
}

// The parameter is the media transport as written in the server's configuration, "tcp" or "udp".
class CameraSimTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Prepares a directory of its own for this process, with free ports and the server's
  // configuration in it. Leftovers of an earlier process with the same ID are removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("camera-sim-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    http_ = testsupport::FreePort();
    sip_ = testsupport::FreeUdpPort();
    media_ = GetParam() == "udp" ? testsupport::FreeUdpPort() : testsupport::FreePort();
    std::ofstream(dir_ / "config.yaml") << "global:\n  loglang: en\n  http:\n    listenaddr: 127.0.0.1:" << http_
                                        << "\n    listenaddrtls: 127.0.0.1:" << testsupport::FreePort()
                                        << "\ngb28181:\n  listenaddr: 127.0.0.1\n  password: \"" << kPassword
                                        << "\"\n  port:\n    sip: udp:" << sip_
                                        << "\n    media: " << GetParam() << ":" << media_ << "\n";
    // Both children inherit the environment at fork, so these must be set before the test body
    // starts them.
    setenv("VEXA_SETTING_DIR", (dir_ / "settings").c_str(), 1);
    setenv("VEXA_FATAL_LOG", (dir_ / "fatal").c_str(), 1);
  }
  // The Child objects are locals of the test body, so both processes are gone before their
  // directory is removed.
  void TearDown() override {
    unsetenv("VEXA_SETTING_DIR");
    unsetenv("VEXA_FATAL_LOG");
    fs::remove_all(dir_);
  }

  fs::path dir_;
  uint16_t http_ = 0, sip_ = 0, media_ = 0;
};

// The server is declared before the camera, so if an assertion ends the test early the camera is
// killed first.
TEST_P(CameraSimTest, RegistersStreamsTakesPtzAndUnregisters) {
  Child server(CD_MEDIA_SERVER, {"config.yaml"}, dir_);
  // Any HTTP answer will do here: it shows that the server is up before the camera is started.
  ASSERT_TRUE(WaitUntil([&] { return Fetch("GET", http_, "/api/sysinfo", "", {}, 1s).has_value(); }, 30s));
  // The server asks for a digest answer.
  Child camera(CD_CAMERA_SIM, {"--server", "127.0.0.1:" + std::to_string(sip_), "--keepalive", "2", "--password", kPassword},
               dir_);

  ASSERT_EQ(camera.WaitLine("registered", 60s), "registered") << camera.Output();
  std::optional<std::vector<std::string>> channels;
  // Registration and the channel list arrive in separate messages, so the device can be listed for
  // a while with fewer than two channels. The assignment keeps the last answer for the comparison
  // below.
  ASSERT_TRUE(WaitUntil([&] { return (channels = ListedChannels(http_)) && channels->size() == 2; }, 30s));
  EXPECT_EQ(*channels, (std::vector<std::string>{kChannel1, kChannel2}));

  // The server's pre-pull invites every channel of the default type codes.
  const std::string path = kDevice + "/" + kChannel1;
  ASSERT_TRUE(WaitUntil([&] { return StreamListed(http_, path); }, 60s)) << camera.Output();
  // The camera prints the setup role that the server offered: "passive" means that the server
  // listens and the camera connects.
  const std::string transport = GetParam() == "udp" ? "UDP" : "TCP/passive";
  // The space after the ID ends the match there. The ssrc is chosen by the server, so the check
  // below compares the line only up to "ssrc=".
  const std::string invite = camera.WaitLine("invite " + kChannel1 + " ", 10s);
  EXPECT_EQ(invite.rfind("invite " + kChannel1 + " " + transport + " 127.0.0.1:" + std::to_string(media_) + " ssrc=", 0), 0u)
      << camera.Output();
  EXPECT_EQ(camera.WaitLine("streaming " + kChannel1, 10s), "streaming " + kChannel1) << camera.Output();

  // timeout keeps a stalled stream from blocking the test for good. p=0 leaves out the section
  // name, so the output is just the codec, width and height.
  const std::string probe = testsupport::RunCommand("timeout 60 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                                "-of csv=p=0 http://127.0.0.1:" + std::to_string(http_) + "/flv/" + path + ".flv").output;
  EXPECT_EQ(probe, "h264,640,360\n");

  // The command string must come out of the camera unchanged, behind the ID of the channel it was
  // sent to.
  auto ptz = Fetch("GET", http_, "/gb28181/api/control?id=" + kDevice + "&channel=" + kChannel1 + "&ptzcmd=A50F01084B4B0053",
                   "", {}, 20s);
  ASSERT_TRUE(ptz.has_value());
  EXPECT_EQ(ptz->body, "control code:200\n");
  EXPECT_EQ(camera.WaitLine("PTZ ", 10s), "PTZ " + kChannel1 + " A50F01084B4B0053");

  EXPECT_EQ(camera.Stop(SIGTERM), 0) << camera.Output();
  // The reader thread may still be emptying the pipe when the process has been reaped, hence the
  // short wait instead of a direct look.
  EXPECT_EQ(camera.WaitLine("unregistered", 1s), "unregistered") << camera.Output();
  // The final REGISTER with a lifetime of 0 takes the device off the list.
  EXPECT_TRUE(WaitUntil([&] { return !ListedChannels(http_).has_value(); }, 10s));
  // The camera's streams end with it; the server then stops cleanly (its exit checks for leaks).
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The body is searched as text: no "Path" key anywhere means no stream is left. A failed
        // request does not count as an empty list.
        auto r = Fetch("GET", http_, "/api/summary?format=json", "", {}, 2s);
        return r && r->body.find("\"Path\"") == std::string::npos;
      },
      30s));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Runs the whole scenario once for each transport, with new processes, ports and configuration.
INSTANTIATE_TEST_SUITE_P(Media, CameraSimTest, ::testing::Values("tcp", "udp"));

namespace sip = plugins::gb28181::sip;

// A SIP server that takes every REGISTER and remembers where the device is.
struct BareServer {
  // Guards device_addr and expires, which the agent's handler writes while the test thread reads
  // them. All three are declared before agent, so they exist before the handler can run and are
  // destroyed after the agent.
  std::mutex mu;
  std::string device_addr;
  std::vector<std::string> expires;  // of each REGISTER, in order
  sip::Agent agent;
  explicit BareServer(uint16_t port)
      : agent({.listen_host = "127.0.0.1", .port = port, .public_host = "", .t1x64 = std::chrono::seconds(10)},
              [this](const sip::Request& req, sip::ServerTx tx) {
                // REGISTER is never challenged, which is why the camera in this test needs no
                // password.
                if (req.method == "REGISTER") {
                  std::lock_guard lk(mu);
                  device_addr = req.source;
                  // A REGISTER without the header is stored as an empty string, which keeps one
                  // entry for each request.
                  expires.push_back(req.expires.value_or(""));
                }
                // Every method gets this same reply. The camera accepts nothing but status 200 as
                // registered, so the defaults of Reply have to supply it.
                sip::Reply r;
                r.to_tag = "42";
                tx.Respond(std::move(r));
              }) {}
  std::string DeviceAddr() {
    std::lock_guard lk(mu);
    return device_addr;
  }
  std::vector<std::string> Expires() {
    std::lock_guard lk(mu);
    return expires;
  }
  // Builds a request of one fixed dialog: Call-ID and From tag are constant, and the caller
  // supplies the To value. INVITE passes it without a tag; ACK and BYE pass the answer's To, which
  // carries the camera's tag. Call it only after a REGISTER has arrived, because the address is
  // empty until then.
  sip::OutgoingRequest Request(const std::string& method, const std::string& cseq, const std::string& to) {
    sip::OutgoingRequest r;
    r.method = method;
    // The camera looks up the channel by the user part of the To header, so to has to name the
    // same channel as this URI.
    r.request_uri = "sip:" + kChannel2 + "@" + DeviceAddr();
    r.headers = {{"From", "<sip:34020000002000000001@3402000000>;tag=7"},
                 {"To", to},
                 {"Call-ID", "active-1"},
                 {"CSeq", cseq + " " + method},
                 {"Max-Forwards", "70"},
                 {"Contact", "<sip:34020000002000000001@" + agent.Options().listen_host + ":" + std::to_string(agent.Options().port) + ">"}};
    r.transport = "udp";
    r.destination = DeviceAddr();
    return r;
  }
};

// Carries the result through RunSync inside an optional. It holds a value whenever the coroutine
// returns normally, so Ask can dereference it directly.
boost::asio::awaitable<std::optional<engine::util::Result<sip::Response>>> Optional(
    boost::asio::awaitable<engine::util::Result<sip::Response>> a) {
  co_return co_await std::move(a);
}
// The final answer to req.
engine::util::Result<sip::Response> Ask(sip::Agent& agent, sip::OutgoingRequest req) {
  return *engine::util::RunSync(Optional(agent.Request(std::move(req))));
}

// The header fields that the test checks, already converted from network byte order.
struct Rtp {
  uint8_t payload_type;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
  bool pack_start;  // payload begins with a pack header
};

// Reads one RFC 4571 framed RTP packet; nullopt on end of stream or time-out.
std::optional<Rtp> ReadFramed(int fd) {
  // recv on a stream may deliver fewer bytes than asked for, so it is repeated until n have
  // arrived. A closed connection (0) and an error or time-out (-1) both end it with false.
  auto read_all = [fd](uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  };
  uint8_t len[2];
  if (!read_all(len, 2)) return std::nullopt;
  // The length prefix is 16 bits, high byte first: 0x05 0x78 is 5 * 256 + 120 = 1400 bytes.
  std::vector<uint8_t> b(size_t(len[0]) << 8 | len[1]);
  // 16 bytes are the fixed 12-byte RTP header plus the four payload bytes examined below; anything
  // shorter counts as a failed read.
  if (b.size() < 16 || !read_all(b.data(), b.size())) return std::nullopt;
  // The mask removes the marker bit that shares this byte with the payload type: 0xE0 becomes
  // 0x60, which is 96.
  return Rtp{uint8_t(b[1] & 0x7F), uint16_t(b[2] << 8 | b[3]), uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7],
             uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11],
             b[12] == 0 && b[13] == 0 && b[14] == 1 && b[15] == 0xBA};
}

// The server connects to the camera (a=setup:active in its offer); the camera loops a one-second
// clip given with --clip, paced in real time, sequence numbers and time stamps going on across
// rounds, until BYE.
TEST(CameraSimActiveTest, ServerConnectsAndGetsTheLoopedClipUntilBye) {
  const fs::path dir = fs::temp_directory_path() / ("camera-sim-active-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string clip = (dir / "clip.mp4").string();
  // The clip has 25 frames and lasts one second, so one round advances the 90 kHz time stamps by
  // 90000. Success is judged by the file, not by the command's result.
  testsupport::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -pix_fmt yuv420p " + clip);
  ASSERT_TRUE(fs::exists(clip));

  BareServer server(testsupport::FreeUdpPort());
  // The agent has to listen before the camera starts, or the camera's first REGISTER would find
  // nobody.
  ASSERT_TRUE(server.agent.Start().udp.ok());
  Child camera(CD_CAMERA_SIM,
               {"--server", "127.0.0.1:" + std::to_string(server.agent.Options().port), "--keepalive", "60", "--clip", clip},
               dir);
  ASSERT_EQ(camera.WaitLine("registered", 60s), "registered") << camera.Output();

  auto invite = server.Request("INVITE", "1", "<sip:" + kChannel2 + "@3402000000>");
  invite.headers.push_back({"Content-Type", "application/sdp"});
  // Port 9 is only a placeholder, since the offering side will connect and not listen. The y line
  // carries the ssrc as ten digits.
  invite.body = "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                "m=video 9 TCP/RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=setup:active\r\n"
                "a=connection:new\r\ny=0100000042\r\n";
  auto answer = Ask(server.agent, invite);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("a=setup:passive\r\n"), std::string::npos) << answer->body;
  EXPECT_NE(answer->body.find("y=0100000042\r\n"), std::string::npos) << answer->body;
  EXPECT_NE(answer->body.find("a=sendonly\r\n"), std::string::npos) << answer->body;
  const auto m = answer->body.find("m=video ");
  ASSERT_NE(m, std::string::npos);
  // Skips the 8 characters of "m=video "; atoi then stops at the space behind the port number.
  const uint16_t port = uint16_t(std::atoi(answer->body.c_str() + m + 8));
  // The camera prints the ssrc as a number, so the leading zero of 0100000042 is gone here,
  // although the answer above repeats the text with it.
  EXPECT_EQ(camera.WaitLine("invite ", 10s), "invite " + kChannel2 + " TCP/active 127.0.0.1:9 ssrc=100000042");
  // An ACK repeats the CSeq number of its INVITE and gets no answer, so it goes through Send,
  // whose result tests false when there was no error.
  auto ack = server.Request("ACK", "1", answer->to);
  EXPECT_FALSE(engine::util::RunSync(server.agent.Send(ack)));

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Bounds each recv, so a camera that stops sending fails the test after 10 s instead of hanging
  // it.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto start = std::chrono::steady_clock::now();
  // At 90000 ticks a second, 2.5 s are 225000 ticks. The unsigned difference stays right even if
  // the time stamps wrap past 2^32 on the way.
  std::vector<Rtp> got;
  // Two and a half rounds of the one-second clip.
  while (got.empty() || uint32_t(got.back().ts - got.front().ts) < 225000) {
    auto p = ReadFramed(fd);
    ASSERT_TRUE(p.has_value()) << "after " << got.size() << " packets";
    got.push_back(*p);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(camera.WaitLine("streaming ", 1s), "streaming " + kChannel2);
  EXPECT_TRUE(got.front().pack_start);
  // Counts rounds after the first: a pack start exactly a multiple of 90000 ticks from the
  // beginning. The time stamp must also differ from the previous packet's, so each instant counts
  // only once. Offsets 90000 and 180000 give the two expected.
  size_t rounds_begun = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].payload_type, 96);
    ASSERT_EQ(got[i].ssrc, 100000042u);
    if (i == 0) continue;
    // The cast to 16 bits lets the number wrap: 0 after 65535 still gives a difference of 1.
    ASSERT_EQ(uint16_t(got[i].seq - got[i - 1].seq), 1);
    // A difference of 0 is fine, because the packets of one frame share a time stamp. The signed
    // cast turns a step back into a negative number.
    ASSERT_LT(int32_t(got[i].ts - got[i - 1].ts), 90000) << "time stamps go back or jump";
    ASSERT_GE(int32_t(got[i].ts - got[i - 1].ts), 0) << "time stamps go back";
    if (got[i].pack_start && uint32_t(got[i].ts - got.front().ts) % 90000 == 0 && got[i].ts != got[i - 1].ts) ++rounds_begun;
  }
  EXPECT_GE(rounds_begun, 2u) << "the clip did not loop";
  // Real-time pacing: 2.5 s of time stamps take (nearly) that long to arrive.
  EXPECT_GE(elapsed, 2s);

  // BYE is a new request in the same dialog, hence the next CSeq number and the To value with the
  // camera's tag.
  auto bye = server.Request("BYE", "2", answer->to);
  auto bye_answer = Ask(server.agent, bye);
  ASSERT_TRUE(bye_answer.ok());
  EXPECT_EQ(bye_answer->status, 200);
  EXPECT_EQ(camera.WaitLine("bye ", 10s), "bye " + kChannel2);
  // The camera closes the media connection (whatever was in flight is read first).
  bool closed = false;
  // Packets sent before the BYE took effect are read and dropped; the bound ends the loop if the
  // camera never stops sending.
  for (int i = 0; i < 10000 && !closed; ++i) closed = !ReadFramed(fd).has_value();
  EXPECT_TRUE(closed);
  close(fd);

  EXPECT_EQ(camera.Stop(SIGTERM), 0) << camera.Output();
  EXPECT_EQ(camera.WaitLine("unregistered", 1s), "unregistered");
  // The last REGISTER must ask for a lifetime of 0. The agent is stopped only afterwards, since
  // the camera needs an answer to unregister.
  EXPECT_EQ(server.Expires().back(), "0");
  server.agent.Stop();
  fs::remove_all(dir);
}

}  // namespace
