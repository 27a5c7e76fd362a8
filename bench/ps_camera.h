#pragma once
// A simulated camera for the load and latency benchmarks: a 640x360 H.264 clip made by ffmpeg
// (2 Mbit/s) plus 40 ms G.711 frames, one MPEG-PS pack per frame, cut into RTP packets with the
// marker bit on each pack's last packet, sent over RTP/TCP (RFC 4571) either as a frame time per
// gathered write or one packet per write.
#include "tools/media/ps_packer.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pscam {

using ps_fixtures::Bytes;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int def);
// The status of a GET, 0 when the server did not answer.
int Get(uint16_t port, const std::string& target);
// A connected loopback TCP socket, -1 on failure.
int Connect(uint16_t port);
// Runs a shell command and returns its standard output.
std::string Run(const std::string& cmd);
// Starts the media-server binary in dir (created) with its API on 127.0.0.1:http and the PS
// plugin on, and waits up to 15 s for the API to answer.
pid_t StartMediaServer(const std::string& server, const std::filesystem::path& dir, uint16_t http);

// One frame time of a camera: its RTP packets as payload views with their time stamp.
struct Tick {
  std::vector<std::span<const uint8_t>> payloads;
  std::vector<bool> marker;  // the last packet of a pack
  uint32_t ts = 0;
  bool key = false;  // the video frame is a key frame
};

struct Media {
  std::vector<Bytes> packs;
  std::vector<Tick> ticks;  // 40 ms each: a video pack and an audio pack
  double bitrate = 0;
};

// seconds of media with a key frame every gop frames (made in dir).
Media MakeMedia(const std::filesystem::path& dir, int seconds, int gop = 50);

struct Camera {
  int fd = -1;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  std::vector<std::array<uint8_t, 14>> heads;  // length prefix + RTP header per packet
  std::vector<iovec> iov;
};

// Sends the camera's packets of one tick with one gathered write.
bool SendTick(Camera& c, const Tick& t);
// Sends packet i of a tick with a write of its own.
bool SendPacket(Camera& c, const Tick& t, size_t i);
// One packet's time on a 100 Mbit/s link (Ethernet, IP and TCP headers included).
inline std::chrono::nanoseconds WireTime(size_t bytes) { return std::chrono::nanoseconds((bytes + 14 + 54) * 80); }

}  // namespace pscam
