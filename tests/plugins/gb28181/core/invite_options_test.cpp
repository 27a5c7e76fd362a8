/*
 * Checks the exact text and numbers that make up an invite, by comparing whole strings, with no
 * network or plugin object involved. An InviteOptions starts out live; Validate gives it a time
 * range, and the SSRC, the stream path and the SDP then follow that range, so Validate has to run
 * before them. Answer parsing goes the other way, from a device's SDP back to values. The port
 * manager is tested apart from the options, and no state is shared between tests.
 */
#include "plugins/gb28181/invite_options.h"
#include "plugins/gb28181/port_manager.h"

#include <gtest/gtest.h>

#include "plugins/gb28181/support/fixture.h"

using namespace plugins::gb28181;

TEST(InviteOptionsTest, SsrcLiveAndPlayback) {
  InviteOptions live;
  ASSERT_TRUE(live.CreateSSRC("34020000002000000001").ok());
  EXPECT_TRUE(gbtest::Like(live.ssrc, "020000####")) << live.ssrc;
  EXPECT_EQ(live.SSRC, std::stoul(live.ssrc));
  // The first six digits are fixed by the id, the last four vary. A tail from 1000 to 9998 has no
  // leading zero, so the SSRC stays ten digits long.
  auto tail = std::stoi(live.ssrc.substr(6));
  EXPECT_GE(tail, 1000);
  EXPECT_LE(tail, 9998);

  // Validate must come first here: CreateSSRC takes its first digit from the range, 0 for live and
  // 1 for playback.
  InviteOptions pb;
  ASSERT_TRUE(pb.Validate("1700000000", "1700003600").ok());
  ASSERT_TRUE(pb.CreateSSRC("34020000002000000001").ok());
  EXPECT_EQ(pb.ssrc[0], '1');
  EXPECT_EQ(pb.SSRC, std::stoul(pb.ssrc));

  // The first id has seven characters, too few to cut the digits from; the second is long enough
  // but has letters where digits are needed.
  InviteOptions bad;
  EXPECT_FALSE(bad.CreateSSRC("3402000").ok());
  EXPECT_FALSE(bad.CreateSSRC("340abcde").ok());
}

TEST(InviteOptionsTest, ValidateAndStreamPath) {
  // An error does not make the options useless: empty times fail with "start < end", yet still
  // describe a live invite with a plain path. A start of 5 with no end is live too, while a
  // reversed range of two real times is not.
  struct Case {
    const char* start;
    const char* end;
    const char* err;
    bool live;
    const char* path;
  } cases[] = {
      {"1700000000", "1700003600", "", false, "34020000001110000001/34020000001320000001/1700000000-1700003600"},
      {"", "", "start < end", true, "34020000001110000001/34020000001320000001"},
      {"1700003600", "1700000000", "start < end", false, nullptr},
      {"x", "1", "strconv.ParseInt: parsing \"x\": invalid syntax", true, nullptr},
      {"5", "", "start < end", true, "34020000001110000001/34020000001320000001"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "-" + c.end);
    InviteOptions o;
    auto err = o.Validate(c.start, c.end);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(o.IsLive(), c.live);
    // A null path marks a row whose path is not checked; comparing a string with it would be
    // undefined.
    if (c.path) {
      EXPECT_EQ(InviteStreamPath("34020000001110000001", "34020000001320000001", o), c.path);
    }
  }
  // Without a channel the path falls back to a fixed prefix and the device id.
  InviteOptions o;
  EXPECT_EQ(InviteStreamPath("34020000001110000001", "", o), "gb28181/34020000001110000001");
  // A path set by the caller wins over both ids.
  o.StreamPath = "live/x";
  EXPECT_EQ(InviteStreamPath("d", "c", o), "live/x");
  InviteOptions t;
  t.Start = 1;
  t.End = 2;
  EXPECT_EQ(t.String(), "t=1 2");
}

// The text is compared as a whole because order matters as much as content: y comes after the
// rtpmap lines, and the two TCP attributes come after y. The last argument selects TCP, which
// changes the m line and adds those attributes.
TEST(InviteOptionsTest, SdpOfferLineByLine) {
  InviteOptions live;
  live.ssrc = "0200001234";
  live.MediaPort = 58200;
  EXPECT_EQ(BuildInviteSDP("34020000001320000001", "192.168.1.5", live, true),
            "v=0\r\n"
            "o=34020000001320000001 0 0 IN IP4 192.168.1.5\r\n"
            "s=Play\r\n"
            "u=34020000001320000001:0\r\n"
            "c=IN IP4 192.168.1.5\r\n"
            "t=0 0\r\n"
            "m=video 58200 TCP/RTP/AVP 96 97 98 99\r\n"
            "a=recvonly\r\n"
            "a=rtpmap:96 PS/90000\r\n"
            "a=rtpmap:97 MPEG4/90000\r\n"
            "a=rtpmap:98 H264/90000\r\n"
            "a=rtpmap:99 H265/90000\r\n"
            "y=0200001234\r\n"
            "a=setup:passive\r\n"
            "a=connection:new\r\n");
  InviteOptions pb;
  pb.Start = 1700000000;
  pb.End = 1700003600;
  pb.ssrc = "1200001234";
  pb.MediaPort = 30000;
  EXPECT_EQ(BuildInviteSDP("34020000001320000001", "10.0.0.1", pb, false),
            "v=0\r\n"
            "o=34020000001320000001 0 0 IN IP4 10.0.0.1\r\n"
            "s=Playback\r\n"
            "u=34020000001320000001:0\r\n"
            "c=IN IP4 10.0.0.1\r\n"
            "t=1700000000 1700003600\r\n"
            "m=video 30000 RTP/AVP 96 97 98 99\r\n"
            "a=recvonly\r\n"
            "a=rtpmap:96 PS/90000\r\n"
            "a=rtpmap:97 MPEG4/90000\r\n"
            "a=rtpmap:98 H264/90000\r\n"
            "a=rtpmap:99 H265/90000\r\n"
            "y=1200001234\r\n");
}

// Each row separates three outcomes for y: a value, absent, or present but unreadable. 99999999999
// is an error because it exceeds the 32-bit limit of 4294967295, while an empty y counts as
// absent. A bad y must not stop the m line after it from being read.
TEST(InviteOptionsTest, AnswerParsing) {
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<uint32_t> ssrc;
    bool ssrc_err;
    // Empty when there is no m line; an m line without a TCP profile, even a short one, gives
    // false.
    std::optional<bool> tcp;
  } cases[] = {
      {"tcp with y", "v=0\r\nm=video 15060 TCP/RTP/AVP 96\r\ny=0200009999\r\n", 200009999u, false, true},
      {"udp answer", "v=0\r\nm=video 15060 RTP/AVP 96\r\n", std::nullopt, false, false},
      {"lower-case tcp", "m=video 1 tcp/rtp/avp 96\r\n", std::nullopt, false, true},
      {"bad y", "y=12ab\r\nm=video 1 TCP/RTP/AVP 96", std::nullopt, true, true},
      {"y too big", "y=99999999999\r\n", std::nullopt, true, std::nullopt},
      {"empty y", "y=\r\n", std::nullopt, false, std::nullopt},
      {"short m", "m=video\r\n", std::nullopt, false, false},
      {"lf only", "y=0200000001\nm=video 2 TCP/RTP/AVP 96\n", 200000001u, false, true},
      {"nothing", "", std::nullopt, false, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseInviteAnswer(c.sdp);
    EXPECT_EQ(a.ssrc, c.ssrc);
    EXPECT_EQ(!a.ssrc_error.ok(), c.ssrc_err);
    EXPECT_EQ(a.tcp, c.tcp);
  }
}

// These bodies end lines with a bare LF, unlike the SDP, and Scale is printed with six decimals
// even for a whole number.
TEST(InviteOptionsTest, MansrtspBodies) {
  EXPECT_EQ(PauseBody(7), "PAUSE RTSP/1.0\nCSeq: 7\nPauseTime: now\n");
  EXPECT_EQ(ResumeBody(7), "PLAY RTSP/1.0\nCSeq: 7\nRange: npt=now-\n");
  EXPECT_EQ(PlayAtBody(7, 120), "PLAY RTSP/1.0\nCSeq: 7\nRange: npt=120-\n");
  EXPECT_EQ(PlayForwardBody(7, 0.25f), "PLAY RTSP/1.0\nCSeq: 7\nScale: 0.250000\n");
  EXPECT_EQ(PlayForwardBody(7, 4), "PLAY RTSP/1.0\nCSeq: 7\nScale: 4.000000\n");
}

TEST(PortManagerTest, FreshThenRecycledPorts) {
  PortManager pm;
  pm.Init(58200, 58202);
  EXPECT_TRUE(pm.Valid());
  EXPECT_EQ(pm.Range(), 3);
  EXPECT_EQ(*pm.GetPort(), 58200);
  EXPECT_EQ(*pm.GetPort(), 58201);
  // 58202 has not been handed out yet, so getting 58200 next shows that the recycled queue is
  // tried before fresh ports.
  EXPECT_TRUE(pm.Recycle(58200).ok());
  EXPECT_EQ(*pm.GetPort(), 58200);  // returned ports first
  EXPECT_EQ(*pm.GetPort(), 58202);
  EXPECT_EQ(pm.Range(), 0);
  auto none = pm.GetPort();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoAvailablePorts));
  // The queue is empty again by now, since 58200 was taken back out, so its 58202 - 58200 + 1 = 3
  // places hold these three ports and the fourth is refused.
  for (uint16_t p : {1, 2, 3}) EXPECT_TRUE(pm.Recycle(p).ok());
  EXPECT_TRUE(pm.Recycle(4).Is(ErrNoAvailablePorts));  // queue holds end - start + 1

  struct Case {
    uint16_t start, end;
    bool valid;
  } cases[] = {{0, 0, false}, {1, 5, false}, {2, 2, true}, {5, 4, false}};
  // One port, 2 to 2, is a valid range. An invalid manager must fail GetPort instead of handing
  // out a port.
  for (auto& c : cases) {
    PortManager p;
    p.Init(c.start, c.end);
    EXPECT_EQ(p.Valid(), c.valid) << c.start << "-" << c.end;
    if (!c.valid) {
      EXPECT_FALSE(p.GetPort().ok());
    }
  }
}
