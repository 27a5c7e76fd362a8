// Pure pieces of the FLV output: stream paths of requests, tag kinds, WebSocket framing.
#include "plugins/flv/flv_config.h"
#include "plugins/flv/flv_viewer.h"
#include "plugins/flv/ws_frame.h"

#include <gtest/gtest.h>

namespace flvframing {

using namespace plugins::flv;

// One or two leading slashes go, and the suffix is cut from the path before the query is joined.
// So "/live/test.flv" with "submode=1&ats=" gives "live/test?submode=1&ats=", and an empty query
// adds no question mark.
TEST(FLVStreamPath, FromRequestPathAndQuery) {
  struct Case {
    const char* name;
    const char* path;
    const char* query;
    const char* want;
  } cases[] = {
      {"plain", "/live/test.flv", "", "live/test"},
      {"driver's view route leaves two slashes", "//34020000001320000001/34020000001310000001.flv", "",
       "34020000001320000001/34020000001310000001"},
      {"query kept", "/live/test.flv", "submode=1&ats=", "live/test?submode=1&ats="},
      {"no extension", "/live/test", "", "live/test"},
      {"only the last .flv goes", "/a.flv/b.flv", "", "a.flv/b"},
      {"empty", "/", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamPathOf(c.path, c.query), c.want);
  }
}

// Classic video tags need two body bytes to tell the kinds apart: 0x17 opens both the AVC sequence
// header and the key frame, and the second byte, 0 or 1, separates them. In the extended form the
// first byte is enough, 0x90 against 0x91. Script data counts as a header too.
TEST(FLVTagKind, SequenceHeadersKeyFramesAndTheRest) {
  struct Case {
    const char* name;
    uint8_t type;
    // Must hold at least one byte, because the loop passes size() - 1 as the length of the second
    // part, which would wrap on an empty body. The one-byte script data case yields a second part
    // of length zero.
    std::vector<uint8_t> body;
    TagKind want;
  } cases[] = {
      {"AVC sequence header", 9, {0x17, 0x00, 0, 0, 0}, TagKind::Header},
      {"AVC key frame", 9, {0x17, 0x01, 0, 0, 0}, TagKind::Key},
      {"AVC inter frame", 9, {0x27, 0x01, 0, 0, 0}, TagKind::Frame},
      {"HEVC sequence header", 9, {0x1c, 0x00}, TagKind::Header},
      {"extended header: sequence start", 9, {0x90, 'h', 'v', 'c', '1'}, TagKind::Header},
      {"extended header: coded frames of a key frame", 9, {0x91, 'h', 'v', 'c', '1'}, TagKind::Key},
      {"extended header: inter frame", 9, {0xa3, 'h', 'v', 'c', '1'}, TagKind::Frame},
      {"AAC sequence header", 8, {0xaf, 0x00, 0x12, 0x10}, TagKind::Header},
      {"AAC raw", 8, {0xaf, 0x01, 0x21}, TagKind::Frame},
      {"G.711", 8, {0x72, 0x00}, TagKind::Frame},
      {"script data", 18, {0x02}, TagKind::Header},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the type byte is set. The size field stays 0, so the kind has to come from the type and
    // the body bytes.
    uint8_t head[11] = {c.type};
    uint8_t prev[4] = {};
    // The body split after its first byte, as tags whose header lives in its own buffer arrive.
    std::vector<asio::const_buffer> tag{asio::buffer(head), asio::buffer(c.body.data(), 1),
                                        asio::buffer(c.body.data() + 1, c.body.size() - 1), asio::buffer(prev)};
    EXPECT_EQ(KindOf(tag), c.want);
  }
}

// The sizes sit on both sides of each change of form: up to 125 fits the second byte, 126 to 65535
// takes two more bytes, and larger sizes take eight, high byte first. 65536 is 0x10000, hence 1,
// 0, 0 at the end.
TEST(WebSocketFrame, ServerHeaderLengthForms) {
  struct Case {
    uint64_t size;
    std::vector<uint8_t> want;
  } cases[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Ten bytes fit the longest form, 2 + 8. The array starts uninitialised, so only the first n
    // bytes are compared.
    std::array<uint8_t, 10> h;
    size_t n = ws::FrameHeader(ws::kBinary, c.size, h);
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + ptrdiff_t(n)), c.want);
  }
}

// Feeds bytes in pieces of step; collects the frames or notes a fault.
struct Parsed {
  std::vector<ws::ClientFrame> frames;
  bool fault = false;
};
// One parser lives through all pieces, so a frame cut between two of them must be resumed from the
// parser's own state. A step of 0 would never advance.
Parsed Feed(const std::vector<uint8_t>& bytes, size_t step) {
  Parsed out;
  ws::ClientFrameParser p;
  for (size_t off = 0; off < bytes.size() && !out.fault; off += step) {
    std::span<const uint8_t> data(bytes.data() + off, std::min(step, bytes.size() - off));
    // A piece may finish several frames, so the parser is asked again until it needs more. What is
    // left of the piece is not offered a second time, so it must keep a partial frame itself.
    while (true) {
      size_t used = 0;
      ws::ClientFrame f;
      auto r = p.Next(data, used, f);
      data = data.subspan(used);
      if (r == ws::ClientFrameParser::Result::Fault) {
        out.fault = true;
        // Leaves the inner loop only; the fault flag in the outer condition stops the feeding.
        break;
      }
      if (r == ws::ClientFrameParser::Result::NeedMore) break;
      out.frames.push_back(std::move(f));
    }
  }
  return out;
}

TEST(WebSocketFrame, ClientFramesInAnySplit) {
  // RFC 6455 5.7: a masked "Hello" text frame, then a masked ping with "Hello", then a masked
  // close carrying code 1000, then an empty masked binary frame.
  std::vector<uint8_t> hello{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  std::vector<uint8_t> ping{0x89, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  // The payload is written already masked, each byte XORed with the key byte at its index.
  // Unmasking gives 0x03 0xe8, which is 1000.
  std::vector<uint8_t> close{0x88, 0x82, 0x01, 0x02, 0x03, 0x04, 0x03 ^ 0x01, 0xe8 ^ 0x02};
  std::vector<uint8_t> empty{0x82, 0x80, 1, 2, 3, 4};
  std::vector<uint8_t> all;
  for (auto* f : {&hello, &ping, &close, &empty}) all.insert(all.end(), f->begin(), f->end());
  // The whole 36 bytes at once put four frames in one piece, while step 1 cuts at every byte. Step
  // 7 ends its first piece after one payload byte, and its second spans the end of the text frame
  // and the start of the ping.
  for (size_t step : {all.size(), size_t(1), size_t(3), size_t(7)}) {
    SCOPED_TRACE(step);
    auto got = Feed(all, step);
    ASSERT_FALSE(got.fault);
    ASSERT_EQ(got.frames.size(), 4u);
    EXPECT_EQ(got.frames[0].opcode, ws::kText);
    EXPECT_TRUE(got.frames[0].payload.empty()) << "data payloads are skipped";
    EXPECT_EQ(got.frames[1].opcode, ws::kPing);
    EXPECT_EQ(std::string(got.frames[1].payload.begin(), got.frames[1].payload.end()), "Hello");
    EXPECT_EQ(got.frames[2].opcode, ws::kClose);
    EXPECT_EQ(got.frames[2].payload, (std::vector<uint8_t>{0x03, 0xe8}));
    EXPECT_EQ(got.frames[3].opcode, ws::kBinary);
  }
}

// The oversized ping (0x007e is 126) and the 64-bit length come without payload, so the fault must
// be raised from the header alone; a parser waiting for the payload would report none.
TEST(WebSocketFrame, ProtocolFaults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"unmasked client frame", {0x82, 0x01, 0x00}},
      {"reserved bit", {0xc2, 0x80, 1, 2, 3, 4}},
      {"control frame over 125 bytes", {0x89, 0xfe, 0x00, 0x7e, 1, 2, 3, 4}},
      {"fragmented control frame", {0x09, 0x80, 1, 2, 3, 4}},
      {"64-bit length with the top bit", {0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Feed(c.bytes, c.bytes.size()).fault);
    EXPECT_TRUE(Feed(c.bytes, 1).fault);
  }
}

}  // namespace flvframing
