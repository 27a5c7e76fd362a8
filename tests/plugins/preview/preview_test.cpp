// The preview page in headless Chromium, driven over the DevTools protocol: the page lists the
// live stream, a click on it plays it over WebSocket-FLV, and the video element shows pictures
// with its time advancing. A screenshot is kept in the build tree (test-artifacts/preview.png).
#include "engine/engine.h"
#include "support/live_engine.h"
#include "plugins/preview/preview_config.h"
#include "support/http_client.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace previewtest {

using namespace flvtest;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;

// Request paths are looked up as public names, not as paths on disk: "/app.js" yields src/app.js,
// yet asking for "/src/app.js" yields nothing. The rows with ".." in plain or percent-encoded form
// must find no file either.
TEST(PreviewFiles, OnlyThePageFilesAreServed) {
  struct Case {
    const char* path;
    const char* want;  // "" : not served
  } cases[] = {
      {"/", "src/index.html"},
      {"/index.html", "src/index.html"},
      {"/app.js", "src/app.js"},
      {"/style.css", "src/style.css"},
      {"/mpegts.js", "node_modules/mpegts.js/dist/mpegts.js"},
      {"/../package.json", ""},
      {"/src/app.js", ""},
      {"/node_modules/mpegts.js/package.json", ""},
      {"/%2e%2e/etc/passwd", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = plugins::preview::FileFor(c.path);
    // A missing result is turned into "", so refused paths compare with the same line as served
    // ones.
    EXPECT_EQ(f ? f->relPath : "", c.want);
  }
}

// Returns the first of these paths that can be executed, or an empty string when none can, which
// the page test reports as a missing package.
std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// Headless Chromium on a fresh profile, with its DevTools endpoint on a free port.
class Browser {
 public:
  explicit Browser(const std::string& exe) {
    // The process id keeps test processes running side by side out of each other's profile. Ids
    // are reused, so leftovers are removed first; an old DevToolsActivePort file would otherwise
    // give DevToolsPort a dead port.
    profile_ = fs::temp_directory_path() / ("preview-chromium-" + std::to_string(getpid()));
    fs::remove_all(profile_);
    fs::create_directories(profile_);
    // Port 0 lets Chromium choose a free port, which it then writes into the profile for
    // DevToolsPort to read. The autoplay switch matters because the test clicks from a script,
    // which does not count as a user gesture.
    std::vector<std::string> args{exe,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-dev-shm-usage",
                                  "--mute-audio",
                                  "--autoplay-policy=no-user-gesture-required",
                                  "--window-size=800,700",
                                  "--user-data-dir=" + profile_.string(),
                                  "--remote-debugging-address=127.0.0.1",
                                  "--remote-debugging-port=0",
                                  "about:blank"};
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // an aborted test run leaves no browser behind
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::string log = (profile_ / "chromium.log").string();
      // Chromium inherits this stderr, so its messages end up in the file that Log returns.
      FILE* f = freopen(log.c_str(), "w", stderr);
      (void)f;
      // execv returns only on failure. _exit then ends the child without running the exit handlers
      // and stdio flushes it inherited from the test process.
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Browser() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      // Gives the browser about 5 seconds, 100 waits of 50 ms, to end after SIGTERM. The loop also
      // stops once waitpid has reaped it; the next waitpid then returns -1, not 0, and SIGKILL is
      // skipped.
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    std::error_code ec;
    // The error_code form reports failure without throwing, as a destructor must not throw.
    fs::remove_all(profile_, ec);
  }
  // The DevTools port Chromium wrote into its profile. A browser started under the sanitizers on a
  // busy machine took more than 20 s to write it, hence the wide limit.
  uint16_t DevToolsPort() {
    uint16_t port = 0;
    testsupport::WaitUntil([&] {
      std::ifstream f(profile_ / "DevToolsActivePort");
      int p = 0;
      // Reading fails while the file is absent or empty, so port stays 0 and the wait goes on; 0
      // is also what the caller gets on time-out.
      if (f >> p && p > 0) port = uint16_t(p);
      return port != 0;
    }, 60s);
    return port;
  }
  std::string Log() {
    std::ifstream f(profile_ / "chromium.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path profile_;
  pid_t pid_ = -1;
};

// A DevTools protocol session on one page target.
class Page {
 public:
  // Connects and completes the WebSocket handshake before returning; failures of either throw.
  // wsPath is the path part of the target's debugger URL.
  Page(uint16_t port, const std::string& wsPath) : ws_(io_) {
    asio::ip::tcp::resolver r(io_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), wsPath);
  }
  // Sends a command and returns its result (events in between are skipped).
  json Call(const std::string& method, json params = json::object()) {
    int id = ++id_;
    ws_.write(asio::buffer(json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    for (;;) {
      beast::flat_buffer b;
      ws_.read(b);
      auto m = json::parse(beast::buffers_to_string(b.data()), nullptr, false);
      // Ids start at 1 and events carry none, so they read as 0 and never match. A reply without
      // "result", such as a protocol error, is returned whole, so callers looking for a result
      // field find it missing.
      if (m.is_object() && m.value("id", 0) == id) return m.contains("result") ? m["result"] : m;
    }
  }
  // Evaluates a JavaScript expression; its value.
  json Eval(const std::string& expr) {
    // returnByValue asks for the value itself as JSON; without it an object would come back as a
    // remote handle. Call already removed the outer "result", and the one tested below is the
    // evaluated object inside it. An expression without a value gives null.
    auto r = Call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
    return r.contains("result") && r["result"].contains("value") ? r["result"]["value"] : json();
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  int id_ = 0;
};

// Collects 6 bits per character and emits a byte once 8 are there. For "TW", 19 and 22 make 1238
// in 12 bits; shifting out the 4 spare bits leaves 77, 'M'. Characters outside the alphabet, '='
// padding included, are skipped. Old bits that overflow acc were already written out.
std::string Base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    auto v = chars.find(c);
    if (v == std::string::npos) continue;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// GET of a DevTools endpoint; Chromium keeps the connection open, so the body ends by its length.
std::optional<std::string> DevToolsGet(uint16_t port, const std::string& target) {
  Client c(port);
  if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
  std::string buf;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto cl = buf.find("Content-Length:");
      // 15 is the length of "Content-Length:", and atol skips the space after it. Without that
      // header the length is 0 and the body empty.
      size_t len = cl == std::string::npos ? 0 : size_t(std::atol(buf.c_str() + cl + 15));
      // With the blank line found at 100 and a length of 50, the answer is complete at 154 bytes:
      // the 4 are the CRLF pairs that end the head.
      if (buf.size() >= head + 4 + len) return buf.substr(head + 4, len);
    }
    if (!c.ReadSome(buf, 1s)) continue;
  }
  return std::nullopt;
}

bool PollFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    usleep(100000);
  }
  // One last check, so a condition that became true during the final sleep still counts.
  return cond();
}

// Goes from the server outwards, so a failure points at the layer that broke: engine and
// publisher, the served page and player library, the browser, then list, picture and moving time.
// Objects are destroyed in reverse order, so the DevTools session and the browser are gone before
// the publisher and the engine.
TEST(PreviewPage, PlaysTheChosenStreamInChromium) {
  std::string exe = Chromium();
  ASSERT_FALSE(exe.empty()) << "Chromium is not installed (Debian package chromium, see scripts/install-deps.sh)";
  LiveEngine e("");
  ASSERT_TRUE(e.up);
  LivePublisher pub(e, "live/test");
  ASSERT_TRUE(pub.Admitted());
  std::string base = "http://127.0.0.1:" + std::to_string(e.port);
  auto page = testsupport::Fetch("GET", e.port, "/preview/");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->status, 200) << page->body;
  // Checked on its own because a missing library would otherwise show up only later, as a video
  // that never starts.
  auto lib = testsupport::Fetch("GET", e.port, "/preview/mpegts.js");
  ASSERT_TRUE(lib.has_value());
  ASSERT_EQ(lib->status, 200) << "the player library (npm ci in web/): " << lib->body;

  Browser browser(exe);
  uint16_t port = browser.DevToolsPort();
  ASSERT_NE(port, 0) << browser.Log();
  auto targets = DevToolsGet(port, "/json/list");
  ASSERT_TRUE(targets.has_value());
  std::string wsPath;
  for (auto& t : json::parse(*targets)) {
    if (t.value("type", "") == "page") {
      std::string url = t.value("webSocketDebuggerUrl", "");
      wsPath = url.substr(url.find('/', std::string("ws://").size()));
      break;
    }
  }
  ASSERT_FALSE(wsPath.empty()) << *targets;
  Page p(port, wsPath);
  p.Call("Page.enable");
  p.Call("Page.navigate", {{"url", base + "/preview/"}});

  // The list shows the stream; a click on its button plays it.
  ASSERT_TRUE(PollFor([&] {
    // Until the row exists the script returns false and is tried again. The attempt that clicks
    // returns true and ends the polling, so the button is pressed once.
    return p.Eval("(() => { const b = document.querySelector('tr[data-path=\"live/test\"] button');"
                  " if (!b) return false; b.click(); return true; })()") == json(true);
  }, 15s)) << "the stream is not listed: " << p.Eval("document.body.innerText");

  json first;
  ASSERT_TRUE(PollFor([&] {
    first = p.Eval("(() => { const v = document.getElementById('video');"
                   " return {w: v.videoWidth, h: v.videoHeight, t: v.currentTime}; })()");
    // videoWidth stays 0 until the video's metadata is known, and a time above 0 shows that
    // playback began. Both are needed before the size is compared.
    return first.is_object() && first.value("w", 0) > 0 && first.value("t", 0.0) > 0;
  }, 20s)) << first.dump() << " " << p.Eval("document.getElementById('player-info').textContent");
  EXPECT_EQ(first.value("w", 0), 320);
  EXPECT_EQ(first.value("h", 0), 240);
  double t0 = first.value("t", 0.0);
  // Measured from the time seen above: more than one second of video must pass within 10 seconds
  // of real time, so a player stuck on its first picture fails.
  EXPECT_TRUE(PollFor([&] { return p.Eval("document.getElementById('video').currentTime").get<double>() > t0 + 1.0; },
                      10s))
      << "the picture does not advance";

  auto shot = p.Call("Page.captureScreenshot", {{"format", "png"}});
  std::string png = Base64Decode(shot.value("data", ""));
  // A failed capture has no "data" and decodes to nothing, which this size check catches.
  EXPECT_GT(png.size(), 1000u);
  // Without CD_BINARY_DIR the picture is kept under the current directory.
  const char* bin = std::getenv("CD_BINARY_DIR");
  fs::path dir = fs::path(bin ? bin : ".") / "test-artifacts";
  fs::create_directories(dir);
  std::ofstream(dir / "preview.png", std::ios::binary) << png;
}

}  // namespace previewtest
