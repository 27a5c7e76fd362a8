/*
 * Speaks just enough HTTP/1.1 over a blocking loopback socket for tests to make requests. Fetch
 * and ReadEvents both connect, send one request and parse the head, but Fetch reads until the
 * server closes while ReadEvents decodes as bytes arrive and stops once it has enough events.
 * Socket timeouts set at connect bound each blocking call, so a silent server ends the read
 * instead of hanging the test.
 */
#include "support/http_client.h"

#include "engine/util/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace testsupport {

namespace {
int Connect(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{};
  // Whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and 500000 us. A zero
  // timeval would mean no timeout at all.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could kill the test process.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

std::string Request(const std::string& method, const std::string& target, const std::string& body,
                    const HeaderList& headers) {
  // Asking the server to close is what lets Fetch treat end of stream as the end of the response.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST states its length even when the body is empty, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

// Parses the head; returns the offset of the body or npos while incomplete.
std::size_t ParseHead(const std::string& buf, HttpResponse& r) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::string::npos;
  auto first = buf.find("\r\n");
  auto sp = buf.find(' ');
  // The status is the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(buf.substr(sp + 1, 3).c_str());
  std::size_t pos = first + 2;
  while (pos < end) {
    auto eol = buf.find("\r\n", pos);
    std::string line = buf.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string k = engine::util::ToLower(line.substr(0, colon));
      std::string v = line.substr(colon + 1);
      // For a value that is empty or all spaces the search gives npos, and erase then clears the
      // whole string.
      v.erase(0, v.find_first_not_of(' '));
      r.headers[k] = v;
    }
    pos = eol + 2;
  }
  return end + 4;
}

// Decodes a chunked body as far as it is complete.
std::string Dechunk(const std::string& s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto eol = s.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t n = std::strtoul(s.substr(pos, eol - pos).c_str(), nullptr, 16);
    // Stops at the closing zero-size chunk or at one whose data has not fully arrived, so the
    // result is a prefix that only grows as more input comes in. ReadEvents depends on that.
    if (n == 0 || eol + 2 + n > s.size()) break;
    out += s.substr(eol + 2, n);
    // Skips the size line, the data and its trailing CRLF: for "5\r\nhello\r\n" at 0, eol is 1 and
    // the next chunk starts at 10.
    pos = eol + 2 + n + 2;
  }
  return out;
}
}  // namespace

std::optional<HttpResponse> Fetch(const std::string& method, uint16_t port, const std::string& target,
                                  const std::string& body, const HeaderList& headers, std::chrono::milliseconds timeout) {
  int fd = Connect(port, timeout);
  if (fd < 0) return std::nullopt;
  if (!SendAll(fd, Request(method, target, body, headers))) {
    close(fd);
    return std::nullopt;
  }
  std::string buf;
  char tmp[8192];
  while (true) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0) {
      close(fd);
      // A timeout or reset drops what was already read; a partial response is not returned.
      return std::nullopt;
    }
    if (n == 0) break;
    buf.append(tmp, std::size_t(n));
  }
  close(fd);
  HttpResponse r;
  auto off = ParseHead(buf, r);
  if (off == std::string::npos) return std::nullopt;
  r.body = buf.substr(off);
  if (r.Header("transfer-encoding") == "chunked") r.body = Dechunk(r.body);
  return r;
}

std::optional<std::pair<HttpResponse, std::vector<SseEvent>>> ReadEvents(uint16_t port, const std::string& target,
                                                                         std::size_t n,
                                                                         std::chrono::milliseconds timeout) {
  int fd = Connect(port, timeout);
  if (fd < 0) return std::nullopt;
  if (!SendAll(fd, Request("GET", target, "", {{"Accept", "text/event-stream"}}))) {
    close(fd);
    return std::nullopt;
  }
  std::string buf;
  HttpResponse r;
  std::size_t off = std::string::npos;
  std::vector<SseEvent> events;
  std::size_t consumed = 0;
  char tmp[8192];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (events.size() < n && std::chrono::steady_clock::now() < deadline) {
    ssize_t got = recv(fd, tmp, sizeof tmp, 0);
    if (got <= 0) break;
    buf.append(tmp, std::size_t(got));
    if (off == std::string::npos) off = ParseHead(buf, r);
    if (off == std::string::npos) continue;
    // The body is decoded again from its start on each read, so consumed, an offset into the
    // decoded text, stays valid between reads.
    std::string body = Dechunk(buf.substr(off));
    std::size_t pos = consumed;
    while (true) {
      auto end = body.find("\n\n", pos);
      if (end == std::string::npos) break;
      std::string ev = body.substr(pos, end - pos);
      ev.erase(0, ev.find_first_not_of('\n'));
      // Blocks that do not start with "data: " are skipped. Events completed by the same read get
      // nearly the same time, and one read may push the count past n.
      if (ev.rfind("data: ", 0) == 0) events.push_back({ev.substr(6), std::chrono::steady_clock::now()});
      pos = end + 2;
    }
    consumed = pos;
  }
  close(fd);
  // With the head received, the result may still hold fewer than n events, so callers need to
  // check the count.
  if (off == std::string::npos) return std::nullopt;
  return std::make_pair(r, events);
}

}  // namespace testsupport
