// The RTSP wire codec and session descriptions with real bytes: requests as ffmpeg sends them,
// interleaved frames, malformed heads, and the description ffmpeg ANNOUNCEs.
#include "plugins/rtsp/message.h"
#include "plugins/rtsp/player.h"
#include "plugins/rtsp/sdp.h"

#include <gtest/gtest.h>

namespace rtspwire {

using namespace plugins::rtsp;

// The span only points into s, so s must outlive every use of it. A temporary is fine as an
// argument, because it lasts until the call it is passed to returns.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What one run of the parser yielded, in order of arrival within each list. Frames are held as
// channel and payload, the payload copied to a string so that it can be compared after the parser
// is gone. An err that is set means feeding stopped there; what was read before it is kept.
struct Parsed {
  std::vector<Message> messages;
  std::vector<std::pair<int, std::string>> frames;
  engine::util::Error err;
};

// Feeds s in pieces of piece bytes (0: whole).
Parsed Feed(const std::string& s, size_t piece = 0, ParserLimits limits = {}) {
  // One parser takes all the pieces, since it has to carry a half-read head, body or frame over
  // from one call to the next.
  Parser p(limits);
  Parsed out;
  if (piece == 0) piece = s.size() ? s.size() : 1;
  for (size_t pos = 0; pos < s.size() && !out.err; pos += piece) {
    // The substr temporary lives until this call returns, so the bytes are valid while both
    // callbacks run, and no longer.
    out.err = p.Feed(Bytes(s.substr(pos, piece)), [&](Message&& m) { out.messages.push_back(std::move(m)); },
                     [&](InterleavedFrame&& f) {
                       auto b = f.payload.Bytes();
                       out.frames.emplace_back(f.channel, std::string(b.begin(), b.end()));
                     });
  }
  return out;
}

// Typed in the form ffmpeg's RTSP client (libavformat 59) sends them; the parameter-set bytes are
// illustrative, not taken from a capture.
const std::string kSetup =
    "SETUP rtsp://127.0.0.1:8554/live/test/streamid=0 RTSP/1.0\r\n"
    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
    "CSeq: 3\r\n"
    "User-Agent: Lavf59.27.100\r\n"
    "\r\n";
// Both media sections matter to the reader: the first fmtp line puts a space after each semicolon
// and has '=' padding inside a value, the second mostly has no spaces. Change this text and the
// field checks in the SDPReader tests must follow; the Content-Length in Announce() adjusts by
// itself.
const std::string kAnnounceSDP =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat 59.27.100\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QADazZQUH7ARAAAAMAEAAAAwMg8UKZYA==,aOvjyyLA; profile-level-id=64000D\r\n"
    "a=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "b=AS:128\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/1\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1208\r\n"
    "a=control:streamid=1\r\n";

// The length is taken from the description itself, so the body ends exactly where the parser
// expects it and whatever follows in a stream is read as a new item.
std::string Announce() {
  return "ANNOUNCE rtsp://127.0.0.1:8554/live/ff RTSP/1.0\r\nContent-Type: application/sdp\r\nCSeq: 2\r\n"
         "Content-Length: " + std::to_string(kAnnounceSDP.size()) + "\r\n\r\n" + kAnnounceSDP;
}

// Mixes two requests with two interleaved frames in one stream, reads it whole as the reference,
// then reads it again in pieces of 1 to 39 bytes. Where the cuts fall must make no difference.
TEST(RTSPParser, RequestsAndFramesAreTheSameAtEverySplit) {
  std::string rtp = "\x80\x60\x00\x01payload";
  // A frame is '$', a channel byte, a two-byte length with the high byte first, then the payload.
  // The string constructors are given explicit sizes because the zero bytes would otherwise end
  // the text early. The high length byte is fixed at 0 here, so the payload must stay below 256
  // bytes. The last frame, on channel 1, has length 0 and must still be delivered.
  std::string stream = kSetup + std::string("$\x00\x00", 3) + std::string(1, char(rtp.size())) + rtp + Announce() +
                       std::string("$\x01\x00\x00", 4);
  auto whole = Feed(stream);
  ASSERT_FALSE(whole.err) << whole.err.text();
  ASSERT_EQ(whole.messages.size(), 2u);
  EXPECT_EQ(whole.messages[0].method, "SETUP");
  EXPECT_EQ(whole.messages[0].uri, "rtsp://127.0.0.1:8554/live/test/streamid=0");
  EXPECT_EQ(whole.messages[0].CSeq(), "3");
  EXPECT_EQ(whole.messages[0].Header("transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(whole.messages[1].method, "ANNOUNCE");
  EXPECT_EQ(whole.messages[1].body, kAnnounceSDP);
  ASSERT_EQ(whole.frames.size(), 2u);
  EXPECT_EQ(whole.frames[0], std::make_pair(0, rtp));
  EXPECT_EQ(whole.frames[1], std::make_pair(1, std::string()));
  // One-byte pieces cut at every possible place, including inside CRLF pairs and the four-byte
  // frame header; the larger sizes also put the end of one item and the start of the next into the
  // same piece.
  for (size_t piece = 1; piece < 40; ++piece) {
    SCOPED_TRACE(piece);
    auto p = Feed(stream, piece);
    ASSERT_FALSE(p.err);
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[1].body, kAnnounceSDP);
    EXPECT_EQ(p.frames, whole.frames);
  }
}

// A start line that opens with the version is a response, so status and reason are filled in from
// it instead of method and URI.
TEST(RTSPParser, ResponsesAreRead) {
  auto p = Feed("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n");
  ASSERT_FALSE(p.err);
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_TRUE(p.messages[0].response);
  EXPECT_EQ(p.messages[0].status, 200);
  EXPECT_EQ(p.messages[0].reason, "OK");
}

// Each row must give its own error, not just some error, and must not deliver a message first. A
// bad Content-Length is thus told apart from one that is well formed but over the limit.
TEST(RTSPParser, MalformedInputFailsForGood) {
  // The limits are small so that short inputs can pass them by a little: a length of 129 against
  // 128, five headers against four. The 300-byte header never ends, so that error has to come from
  // counting the bytes so far, not from a finished head. The row with 20 nines exceeds 64 bits and
  // counts as a malformed length, not as a large body.
  ParserLimits small{.maxHead = 256, .maxBody = 128, .maxHeaders = 4};
  struct Case {
    const char* name;
    std::string input;
    engine::util::Error want;
  } cases[] = {
      {"no version", "OPTIONS rtsp://h/a\r\nCSeq: 1\r\n\r\n", ErrBadStartLine},
      {"http version", "OPTIONS rtsp://h/a HTTP/1.1\r\nCSeq: 1\r\n\r\n", ErrBadStartLine},
      {"one word", "GARBAGE\r\n\r\n", ErrBadStartLine},
      {"method not a token", "OPT(ONS rtsp://h/a RTSP/1.0\r\n\r\n", ErrBadStartLine},
      {"status not a number", "RTSP/1.0 2x0 OK\r\n\r\n", ErrBadStartLine},
      {"header without colon", "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n", ErrBadHeader},
      {"header name with space", "OPTIONS * RTSP/1.0\r\nC Seq: 1\r\n\r\n", ErrBadHeader},
      {"negative length", "ANNOUNCE * RTSP/1.0\r\nContent-Length: -1\r\n\r\n", ErrBadContentLength},
      {"length not a number", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 1e3\r\n\r\n", ErrBadContentLength},
      {"length too large", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 129\r\n\r\n", ErrBodyTooLarge},
      {"length overflows", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", ErrBadContentLength},
      {"too many headers", "OPTIONS * RTSP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", ErrHeadTooLarge},
      {"head never ends", "OPTIONS * RTSP/1.0\r\nX: " + std::string(300, 'a'), ErrHeadTooLarge},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte and in sevens: the verdict may not depend on how the input arrives.
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
      auto p = Feed(c.input, piece, small);
      EXPECT_TRUE(p.err.Is(c.want)) << piece << ": " << p.err.text();
      EXPECT_TRUE(p.messages.empty());
    }
  }
}

// Input that is cut short is neither an error nor a result; the parser keeps it and waits for
// more.
TEST(RTSPParser, IncompleteInputWaits) {
  // The four inputs stop inside a frame header (3 of 4 bytes), inside a payload (3 bytes of the 5
  // announced), inside a request head, and one byte before the end of a body. The literal is split
  // before "abc" because those letters are hex digits and would be swallowed by the \x05 escape.
  for (std::string partial : {std::string("$\x00\x01", 3), std::string("$\x00\x00\x05" "abc", 7), kSetup.substr(0, 30),
                              Announce().substr(0, Announce().size() - 1)}) {
    auto p = Feed(partial);
    EXPECT_FALSE(p.err);
    EXPECT_TRUE(p.messages.empty());
    EXPECT_TRUE(p.frames.empty());
  }
}

// Encode removes CR and LF from a header value, so the value "1\r\nX-Evil: yes" stays on the CSeq
// line and cannot start a header of its own. The body keeps its line ends, and Content-Length is
// added from its size: "v=0" and CRLF make 5.
TEST(RTSPParser, EncodedResponseHasNoInjectedLines) {
  Message m;
  m.response = true;
  m.status = 200;
  m.reason = "OK";
  m.headers.emplace_back("CSeq", "1\r\nX-Evil: yes");
  m.body = "v=0\r\n";
  auto text = Encode(m);
  EXPECT_EQ(text, "RTSP/1.0 200 OK\r\nCSeq: 1X-Evil: yes\r\nContent-Length: 5\r\n\r\nv=0\r\n");
}

// The accepted rows pin down what the parser normalises: the scheme matches in either case, a
// missing port becomes 554, brackets around an IPv6 host and any user part are dropped, and the
// path loses its leading and trailing slash. Port 0, a port that is not a number, a missing host
// and another scheme are refused.
TEST(RTSPURL, Table) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, port, path, query;
  } cases[] = {
      {"rtsp://127.0.0.1:8554/live/test", true, "127.0.0.1", "8554", "live/test", ""},
      {"rtsp://cam/34020000001320000001/34020000001310000001?secret=x&expire=y", true, "cam", "554",
       "34020000001320000001/34020000001310000001", "secret=x&expire=y"},
      {"RTSP://[::1]:10554/a/", true, "::1", "10554", "a", ""},
      {"rtsp://user:pw@h:1/a", true, "h", "1", "a", ""},
      {"rtsp://h:0/a", false, "", "", "", ""},
      {"rtsp://h:x/a", false, "", "", "", ""},
      {"rtsp:///a", false, "", "", "", ""},
      {"http://h/a", false, "", "", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    // ASSERT rather than EXPECT, since the lines below dereference u and a refused URL holds no
    // value.
    ASSERT_EQ(bool(u), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
}

// In the rows, {-1, -1} stands for a pair the header does not give. Rows that must fail stop after
// ok, and the remaining fields take their zero values, which are not looked at. Channels must fit
// the single channel byte of a frame, so 300 is refused, and ports must fit 16 bits, so 70000 is.
// A mode is matched in either case, with or without quotes, and RTP/AVP with no lower transport
// means UDP.
TEST(RTSPTransport, Table) {
  struct Case {
    std::string header;
    bool ok, tcp, record;
    std::pair<int, int> interleaved, client;
  } cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", true, true, false, {0, 1}, {-1, -1}},
      {"RTP/AVP;unicast;client_port=5000-5001", true, false, false, {-1, -1}, {5000, 5001}},
      {"RTP/AVP/UDP;unicast;client_port=5000-5001;mode=record", true, false, true, {-1, -1}, {5000, 5001}},
      {"RTP/AVP/TCP;unicast;interleaved=2-3;mode=\"RECORD\"", true, true, true, {2, 3}, {-1, -1}},
      // The first entry we can serve is taken.
      {"RAW/RAW/UDP;unicast, RTP/AVP/TCP;interleaved=4-5", true, true, false, {4, 5}, {-1, -1}},
      {"RTP/AVP/TCP;interleaved=300-301", false},
      {"RTP/AVP;client_port=70000-70001", false},
      {"RTP/AVP;client_port=a-b", false},
      {"RTP/SAVP;unicast", false},
      {"", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto t = ParseTransport(c.header);
    ASSERT_EQ(bool(t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->tcp, c.tcp);
    EXPECT_EQ(t->record, c.record);
    EXPECT_EQ(t->interleaved.value_or(std::make_pair(-1, -1)), c.interleaved);
    EXPECT_EQ(t->client_port.value_or(std::make_pair(-1, -1)), c.client);
  }
}

// Media are read in the order of their m= lines, and the attributes after an m= line belong to
// that medium until the next one.
TEST(SDPReader, FFmpegAnnouncement) {
  auto sdp = ParseSDP(kAnnounceSDP);
  ASSERT_TRUE(sdp) << sdp.error().text();
  ASSERT_EQ(sdp->media.size(), 2u);
  auto& v = sdp->media[0];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.payloadType, 96);
  EXPECT_EQ(v.encoding, "H264");
  EXPECT_EQ(v.clockRate, 90000u);
  EXPECT_EQ(v.control, "streamid=0");
  // An fmtp parameter is split at its first '=' only; splitting at each one would cut the base64
  // padding off this value.
  EXPECT_EQ(v.fmtp.at("sprop-parameter-sets"), "Z2QADazZQUH7ARAAAAMAEAAAAwMg8UKZYA==,aOvjyyLA");
  auto sps = FromBase64("Z2QADazZQUH7ARAAAAMAEAAAAwMg8UKZYA==");
  ASSERT_TRUE(sps);
  // 36 base64 characters are 9 groups of 3 bytes, less 2 for the two padding signs: 25. The low
  // five bits of the first byte, 0x67, are 7, the H.264 type of a sequence parameter set.
  EXPECT_EQ(sps->size(), 25u);
  EXPECT_EQ((*sps)[0], 0x67);
  auto& a = sdp->media[1];
  EXPECT_EQ(a.encoding, "MPEG4-GENERIC");
  EXPECT_EQ(a.clockRate, 44100u);
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.fmtp.at("config"), "1208");
  EXPECT_EQ(a.fmtp.at("sizelength"), "13");
  EXPECT_EQ(a.control, "streamid=1");
}

// Payload type 8 has a fixed meaning in the RTP audio profile, so encoding and clock rate are
// known without an rtpmap. The lines here also end in a bare LF, which is accepted.
TEST(SDPReader, StaticPayloadAndFaults) {
  auto g711 = ParseSDP("v=0\nm=audio 0 RTP/AVP 8\na=control:trackID=1\n");
  ASSERT_TRUE(g711);
  ASSERT_EQ(g711->media.size(), 1u);
  EXPECT_EQ(g711->media[0].encoding, "PCMA");
  EXPECT_EQ(g711->media[0].clockRate, 8000u);
  // In turn: an m= line without its fields, a payload type that is not a number, one above the
  // 7-bit limit of 127, and two lines that lack the "letter=" form.
  for (std::string bad : std::vector<std::string>{"v=0\r\nm=video\r\n", "v=0\r\nm=video 0 RTP/AVP x\r\n", "v=0\r\nm=video 0 RTP/AVP 200\r\n",
                          "garbage\r\n", "v=0\r\n" + std::string(20, 'x')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSDP(bad));
  }
  // Each of these 20 media is valid alone; it is their number that is refused.
  std::string many = "v=0\r\n";
  for (int i = 0; i < 20; ++i) many += "m=audio 0 RTP/AVP 0\r\n";
  EXPECT_FALSE(ParseSDP(many));
  // An rtpmap of another payload type is not this medium's.
  auto other = ParseSDP("m=video 0 RTP/AVP 96\r\na=rtpmap:97 H265/90000\r\n");
  ASSERT_TRUE(other);
  // Payload type 96 is dynamic, with no fixed meaning to fall back on, so the encoding stays unset
  // although the medium itself is accepted.
  EXPECT_EQ(other->media[0].encoding, "");
}

// Decoding is strict: a length that is not a multiple of four, padding before the end, blanks and
// characters outside the alphabet all fail instead of being skipped. Hex needs an even number of
// digits.
TEST(SDPCodec, Base64AndHex) {
  std::vector<uint8_t> b{0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
  EXPECT_EQ(Base64(b), "aOvjyyLA");
  EXPECT_EQ(*FromBase64("aOvjyyLA"), b);
  EXPECT_EQ(*FromBase64("aA=="), std::vector<uint8_t>{0x68});
  for (auto bad : {"", "a", "aOv", "a=vjyyLA", "aOvj yLA", "aOv*"}) EXPECT_FALSE(FromBase64(bad)) << bad;
  EXPECT_EQ(Hex(std::vector<uint8_t>{0x12, 0x10}), "1210");
  EXPECT_EQ(*FromHex("1210"), (std::vector<uint8_t>{0x12, 0x10}));
  EXPECT_FALSE(FromHex("121"));
  EXPECT_FALSE(FromHex("12zz"));
}

// Compares the whole text, so the order of lines is fixed too. CR and LF are removed from the
// session name, the given host appears in the o= line only, and the audio track gets no a=fmtp
// line.
TEST(SDPWriter, DescribesEachTrack) {
  MediaOffer v{.kind = "video", .payloadType = 96, .rtpmap = "H264/90000", .fmtp = "packetization-mode=1", .control = "streamid=0"};
  MediaOffer a{.kind = "audio", .payloadType = 8, .rtpmap = "PCMA/8000/1", .fmtp = "", .control = "streamid=1"};
  auto text = BuildSDP("live/\r\ntest", "127.0.0.1", {v, a});
  EXPECT_EQ(text,
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=live/test\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:streamid=0\r\n"
            "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:streamid=1\r\n");
  // What we write, we read.
  auto back = ParseSDP(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->media.size(), 2u);
  EXPECT_EQ(back->media[0].encoding, "H264");
  EXPECT_EQ(back->media[1].encoding, "PCMA");
}

// Only the first byte of the NAL unit is looked at. H.264 keeps the type in the low five bits:
// 0x67 is 7 (SPS) and 0x65 is 5 (IDR). H.265 keeps it in the six bits above the lowest: 0x40 >> 1
// is 32 (VPS) and 0x26 >> 1 is 19 (IDR). The fragment types, 28 from 0x7c and 49 from 0x62, give
// false, as the type of the fragmented unit stands in a later byte.
TEST(RTSPPlayerKeyFrames, PacketsThatStartAKeyFrame) {
  struct Case {
    uint8_t first;
    bool h265, key;
  } cases[] = {{0x67, false, true}, {0x65, false, true}, {0x41, false, false}, {0x7c, false, false},
               {0x40, true, true},  {0x26, true, true},  {0x02, true, false},  {0x62, true, false}};
  for (auto& c : cases) EXPECT_EQ(StartsKeyFrame(c.first, c.h265), c.key) << int(c.first) << " " << c.h265;
}

}  // namespace rtspwire
