// The simulated camera's wire texts: digest answers, SDP offers and answers, MANSCDP bodies.
#include "tools/camera/digest_auth.h"
#include "tools/camera/manscdp_texts.h"
#include "tools/camera/media_offer.h"

#include <gtest/gtest.h>

namespace cam = tools::camera;

// RFC 2617 3.5: the example challenge and the response it gives.
TEST(CameraDigestTest, AnswersTheRfcExampleWithQopAuth) {
  const std::string unauthorized =
      "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:5062\r\n"
      "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
      "Content-Length: 0\r\n\r\n";
  // The parser gets the whole SIP response, so it has to find the header among the others. Of the
  // offered list "auth,auth-int" it must recognise plain auth.
  auto c = cam::ParseChallenge(unauthorized);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->qop_auth);
  EXPECT_EQ(c->realm, "testrealm@host.com");
  // The client nonce is an argument, which makes the response reproducible here; it is the last
  // value, after user, password, method and URI.
  const std::string auth = cam::DigestAuthorization(*c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b");
  EXPECT_NE(auth.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << auth;
  // qop and nc stand without quotes, while cnonce has them.
  EXPECT_NE(auth.find("qop=auth, nc=00000001, cnonce=\"0a4f113b\""), std::string::npos) << auth;
  EXPECT_NE(auth.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << auth;
}

TEST(CameraDigestTest, ChallengesWithoutQopAndWithout) {
  // When parsed is false the nonce is not compared.
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
    std::string nonce;
  } cases[] = {
      // As the media server sends it.
      {"plugin", "SIP/2.0 401 Unauthorized\r\nwww-authenticate: Digest realm=\"3402000000\",algorithm=MD5,nonce=\"123\"\r\n\r\n", true, "123"},
      {"basic", "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n", false, ""},
      {"none", "SIP/2.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, ""},
      {"in body", "SIP/2.0 401 Unauthorized\r\n\r\nWWW-Authenticate: Digest nonce=\"1\"\r\n", false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted row has a lower-case header name and no spaces after its commas. The refused
    // ones use another scheme, lack the header, or have it only after the blank line, where it
    // belongs to the body.
    auto got = cam::ParseChallenge(c.text);
    ASSERT_EQ(got.has_value(), c.parsed);
    if (!got) continue;
    EXPECT_EQ(got->nonce, c.nonce);
    EXPECT_FALSE(got->qop_auth);
  }
  // Without qop: MD5(HA1:nonce:HA2) (RFC 2617 3.2.2.1), worked out with md5sum.
  cam::Challenge plain;
  // HA1 is the MD5 of user:realm:password and HA2 that of method:uri, so these two fields and the
  // arguments below fix the whole result.
  plain.realm = "3402000000";
  plain.nonce = "123";
  const std::string auth = cam::DigestAuthorization(plain, "34020000001320000001", "12345678", "REGISTER",
                                                    "sip:34020000002000000001@127.0.0.1:5060", "unused");
  // The client nonce passed as "unused" must not matter: without qop it has no place in the hash.
  EXPECT_EQ(auth.find("qop"), std::string::npos);
  EXPECT_NE(auth.find("response=\"b41c472536a6fac1d752d20891c2e632\""), std::string::npos) << auth;
  EXPECT_NE(auth.find("uri=\"sip:34020000002000000001@127.0.0.1:5060\""), std::string::npos);
}

TEST(CameraSdpTest, ReadsTheServersOffers) {
  // The fields after parsed are compared only for offers that should be accepted.
  struct Case {
    const char* name;
    std::string sdp;
    bool parsed;
    std::string transport;
    std::string ip;
    uint16_t port;
    std::string ssrc;
  } cases[] = {
      {"tcp passive",
       "v=0\r\no=34020000001310000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nu=34020000001310000001:0\r\nc=IN IP4 127.0.0.1\r\n"
       "t=0 0\r\nm=video 15060 TCP/RTP/AVP 96 97 98 99\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0200001234\r\n"
       "a=setup:passive\r\na=connection:new\r\n",
       true, "TCP/passive", "127.0.0.1", 15060, "0200001234"},
      {"tcp active", "v=0\nc=IN IP4 10.0.0.2\nm=video 9 TCP/RTP/AVP 96\na=setup:active\ny=0100000001\n", true, "TCP/active",
       "10.0.0.2", 9, "0100000001"},
      {"udp, address in the media section", "v=0\r\nm=video 30000 RTP/AVP 96\r\nc=IN IP4 127.0.0.2\r\n", true, "UDP",
       "127.0.0.2", 30000, ""},
      {"no video", "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 30000 RTP/AVP 8\r\n", false, "", "", 0, ""},
      {"no address", "v=0\r\nm=video 30000 RTP/AVP 96\r\n", false, "", "", 0, ""},
      {"bad port", "v=0\r\nc=IN IP4 127.0.0.1\r\nm=video x RTP/AVP 96\r\n", false, "", "", 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted rows cover both line endings, attributes before and after the y line, and an
    // address given only in the media section. A missing y line leaves the ssrc empty and does not
    // reject the offer. Refused are offers without a video section, without an address, or with a
    // port that is not a number.
    auto o = cam::ParseOffer(c.sdp);
    ASSERT_EQ(o.has_value(), c.parsed);
    if (!o) continue;
    EXPECT_EQ(cam::TransportName(*o), c.transport);
    EXPECT_EQ(o->ip, c.ip);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->ssrc, c.ssrc);
  }
}

TEST(CameraSdpTest, AnswerTakesTheOtherTcpRoleAndKeepsTheSsrc) {
  // A passive offer means that the server listens, so the answer has to say active: the camera
  // connects.
  auto passive = cam::ParseOffer("v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 15060 TCP/RTP/AVP 96\r\na=setup:passive\r\ny=0200001234\r\n");
  ASSERT_TRUE(passive);
  // Compares the whole text, so the order of the lines is fixed as well. The port is the camera's
  // own 40000, not the 15060 of the offer.
  EXPECT_EQ(cam::AnswerSdp(*passive, "34020000001310000001", "127.0.0.1", 40000, "0200001234"),
            "v=0\r\no=34020000001310000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=video 40000 TCP/RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\na=setup:active\r\n"
            "a=connection:new\r\ny=0200001234\r\n");
  auto udp = cam::ParseOffer("v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 15060 RTP/AVP 96\r\ny=1\r\n");
  ASSERT_TRUE(udp);
  // Over UDP nobody connects, so the answer must carry no setup role.
  const auto answer = cam::AnswerSdp(*udp, "c", "127.0.0.1", 40000, "1");
  EXPECT_NE(answer.find("m=video 40000 RTP/AVP 96\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("a=setup"), std::string::npos);
}

TEST(CameraManscdpTest, ReadsQueriesAndControls) {
  // Bodies as the media server writes them.
  auto ptz = cam::ParseCommand(
      "<?xml version=\"1.0\"?>\n\t\t<Control>\n\t\t<CmdType>DeviceControl</CmdType>\n\t\t<SN>7</SN>\n"
      "\t\t<DeviceID>34020000001310000001</DeviceID>\n\t\t<PTZCmd>A50F01084B4B0053</PTZCmd>\n\t\t</Control>");
  // The indentation and line breaks between the elements must not end up in the values.
  ASSERT_TRUE(ptz);
  // The root element is kept because it tells a control from a query.
  EXPECT_EQ(ptz->root, "Control");
  EXPECT_EQ(ptz->CmdType, "DeviceControl");
  EXPECT_EQ(ptz->DeviceID, "34020000001310000001");
  EXPECT_EQ(ptz->PTZCmd, "A50F01084B4B0053");
  auto rec = cam::ParseCommand(
      "<?xml version=\"1.0\"?>\n<Query>\n<CmdType>RecordInfo</CmdType>\n<SN>9</SN>\n<DeviceID>c</DeviceID>\n"
      "<StartTime>2024-01-01T00:00:00</StartTime>\n<EndTime>2024-01-02T00:00:00</EndTime>\n</Query>\n");
  ASSERT_TRUE(rec);
  // The serial number stays text, so it can be returned exactly as received.
  EXPECT_EQ(rec->SN, "9");
  EXPECT_EQ(rec->StartTime, "2024-01-01T00:00:00");
  // Cut-off XML gives no command at all, even though its CmdType could already be read.
  EXPECT_FALSE(cam::ParseCommand("<Query><CmdType>Catalog"));
}

TEST(CameraManscdpTest, CatalogCountsItsChannels) {
  const auto body = cam::CatalogBody("5", "34020000001320000001", "3402000000", {{"a", "Camera 1"}, {"b", "Camera 2"}});
  // The answer repeats the query's serial number, which lets the asker match the two.
  EXPECT_NE(body.find("<SN>5</SN>"), std::string::npos);
  // SumNum is the total and Num the count in this message; they agree because all channels go out
  // in one body.
  EXPECT_NE(body.find("<SumNum>2</SumNum>"), std::string::npos);
  EXPECT_NE(body.find("<DeviceList Num=\"2\">"), std::string::npos);
  EXPECT_NE(body.find("<DeviceID>b</DeviceID>\r\n<Name>Camera 2</Name>"), std::string::npos);
  size_t on = 0;
  // Stepping one character past each match keeps find from returning the same one again.
  for (size_t p = 0; (p = body.find("<Status>ON</Status>", p)) != std::string::npos; ++p) ++on;
  EXPECT_EQ(on, 2u);
}
