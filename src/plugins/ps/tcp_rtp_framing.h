#pragma once
// Sans-IO splitter of RTP over TCP (RFC 4571: each packet preceded by its 16-bit big-endian length):
// bytes in, RTP packets out. One per connection; the TCPRTP reader owns it.
//
// In step, a header is trusted when its length can hold an RTP header (12 bytes or more), the
// packet starts with RTP version 2 and it carries the SSRC of the last packet delivered with a
// sequence number a little ahead of that packet's (no test before the first). Anything else (a stray byte, a lost segment, a length of 0 or 1)
// puts the splitter out of step. It then drops bytes one at a time until a header announces a
// packet with the same checks and with the SSRC of the last packet delivered: a connection carries
// one SSRC, so a resynchronisation never lands inside a payload by chance. Before the first packet,
// or once more bytes than any packet can hold were dropped without a match (the device changed its
// SSRC), the SSRC test is replaced by requiring the packet after the candidate to be believable, to
// carry the candidate's SSRC and a sequence number a little ahead of the candidate's.
//
// Use:
//   TcpRtpFraming framing;
//   auto space = framing.Prepare();           // read from the socket into space, n bytes
//   framing.Commit(n);
//   while (auto packet = framing.Next()) handle(*packet);   // drain after every Commit
// Memory: the unread bytes (at most one packet, 64 KiB, plus what one receive added) and the space;
// none after Release while nothing is unread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plugins::ps {

class TcpRtpFraming {
 public:
  // Room for a whole video frame of a camera in one receive: at 2 Mbit/s a connection then costs
  // about one read per frame; 4 KiB reads took four and a third more CPU per stream.
  static constexpr size_t kDefaultRead = 16384;
  // The least room a receive is given: more than a camera's packet.
  static constexpr size_t kMinRead = 2048;

  // Writable space of at least min bytes for the next receive, valid until Commit. The buffer
  // stays at kDefaultRead while that leaves min: the part of a packet left over from the last
  // receive only shortens the next one, it does not double the buffer.
  std::span<uint8_t> Prepare(size_t min = kMinRead);
  // The buffer's size in bytes.
  size_t Capacity() const { return buf_.capacity(); }
  // Gives back the buffer when it holds nothing unread (the next Prepare makes it again).
  void Release();
  // n bytes of the space from Prepare now hold received data.
  void Commit(size_t n);
  // Prepare, copy and Commit in one.
  void Write(std::span<const uint8_t> bytes);

  // The next whole RTP packet (without its length prefix), nullopt when more bytes are needed. The
  // view is valid until the next call of Prepare, Write or Next.
  std::optional<std::span<const uint8_t>> Next();

  // Bytes dropped while out of step, and how many times the stream fell out of step.
  uint64_t SkippedBytes() const { return skipped_bytes_; }
  uint64_t Resyncs() const { return resyncs_; }
  // Bytes received but not yet delivered or dropped.
  size_t Buffered() const { return end_ - begin_; }

 private:
  // Whether the header at p starts a believable packet while out of step; nullopt when more bytes
  // are needed to tell.
  std::optional<bool> Plausible(const uint8_t* p, size_t avail) const;
  // Whether the header at p continues the stream in step (avail holds its RTP header).
  bool InStep(const uint8_t* p, size_t avail) const;

  std::vector<uint8_t> buf_;
  size_t begin_ = 0;  // first byte not yet consumed
  size_t end_ = 0;    // end of received bytes
  bool in_step_ = true;
  bool have_ssrc_ = false;
  uint32_t ssrc_ = 0;        // of the last packet delivered
  uint16_t seq_ = 0;         // of the last packet delivered
  size_t hunt_skipped_ = 0;  // bytes dropped (or delivered unproven) since the stream was last in step
  bool confirmed_ = false;   // the last packet followed one in step
  uint64_t skipped_bytes_ = 0;
  uint64_t resyncs_ = 0;
};

}  // namespace plugins::ps
