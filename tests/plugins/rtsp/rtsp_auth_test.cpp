// Client authentication of the RTSP client: challenges read from real header forms, answers
// checked against the RFCs' own examples, and credentials taken out of URLs.
#include "plugins/rtsp/auth.h"
#include "plugins/rtsp/message.h"

#include <gtest/gtest.h>

namespace rtspauth {

using namespace plugins::rtsp;

Message Answer401(std::vector<std::string> challenges) {
  Message m;
  m.response = true;
  m.status = 401;
  for (auto& c : challenges) m.headers.emplace_back("WWW-Authenticate", c);
  return m;
}

// RFC 2617 3.5: the server's challenge and the browser's answer to GET /dir/index.html.
TEST(RTSPAuth, DigestAnswerMatchesTheRFCExample) {
  auto c = ParseChallenge(Answer401({"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->digest);
  EXPECT_TRUE(c->qopAuth);
  auto a = Authorization(*c, {"Mufasa", "Circle Of Life"}, "GET", "/dir/index.html", 1, "0a4f113b");
  EXPECT_NE(a.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << a;
  EXPECT_NE(a.find("nc=00000001"), std::string::npos) << a;
  EXPECT_NE(a.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << a;
  EXPECT_EQ(a.find("Circle"), std::string::npos) << "the password never travels";
}

// RFC 7617 2: Aladdin's credentials.
TEST(RTSPAuth, BasicAnswerMatchesTheRFCExample) {
  auto c = ParseChallenge(Answer401({"Basic realm=\"WallyWorld\""}));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->digest);
  EXPECT_EQ(Authorization(*c, {"Aladdin", "open sesame"}, "DESCRIBE", "rtsp://h/x"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(RTSPAuth, ChallengeTable) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool ok;
    bool digest;
    std::string realm;
  } cases[] = {
      {"digest preferred over basic", {"Basic realm=\"b\"", "Digest realm=\"d\", nonce=\"n\""}, true, true, "d"},
      {"unquoted values, MD5 named", {"Digest realm=cam, nonce=abc, algorithm=MD5"}, true, true, "cam"},
      {"escaped quote in realm", {"Digest realm=\"a\\\"b\", nonce=\"n\""}, true, true, "a\"b"},
      {"digest without nonce falls back to basic", {"Digest realm=\"d\"", "Basic realm=\"b\""}, true, false, "b"},
      {"unknown algorithm only", {"Digest realm=\"d\", nonce=\"n\", algorithm=SHA-512-256"}, false, false, ""},
      {"unknown scheme only", {"Bearer realm=\"x\""}, false, false, ""},
      {"no challenge", {}, false, false, ""},
      {"truncated quoted value", {"Digest realm=\"unterminated, nonce"}, false, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseChallenge(Answer401(c.headers));
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().text());
    if (!r) continue;
    EXPECT_EQ(r->digest, c.digest);
    EXPECT_EQ(r->realm, c.realm);
  }
}

TEST(RTSPAuth, CredentialsComeOutOfTheURL) {
  struct Case {
    const char* url;
    std::string user, password, clean, path;
  } cases[] = {
      {"rtsp://admin:pa%40ss@10.0.0.5:8554/live/cam?x=1", "admin", "pa@ss", "rtsp://10.0.0.5:8554/live/cam?x=1",
       "live/cam"},
      {"rtsp://admin@cam/a/b", "admin", "", "rtsp://cam/a/b", "a/b"},
      {"rtsp://cam:554/a/b", "", "", "rtsp://cam:554/a/b", "a/b"},
      {"rtsp://u:p@[::1]:554/a/b", "u", "p", "rtsp://[::1]:554/a/b", "a/b"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(StripCredentials(c.url), c.clean);
  }
}

}  // namespace rtspauth
