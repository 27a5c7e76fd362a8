/*
 * Feeds whole SIP texts to ParseRequest and compares the fields it copies out with a table of
 * expected values. Req supplies the request line and the fixed headers, and each row adds From, To
 * and the headers under test. After the table, two inputs that are not requests must be refused.
 */
#include "plugins/gb28181/sip/agent.h"

#include <gtest/gtest.h>

using namespace plugins::gb28181::sip;

namespace {
// Content-Length is computed from body, so the framing fits whatever a row passes. The headers
// text is spliced in just before it, so each header in it must end with its own CRLF.
std::string Req(const std::string& headers, const std::string& body = "") {
  return "REGISTER sip:34020000002000000001@3402000000 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK1\r\n"
         "CSeq: 1 REGISTER\r\nCall-ID: 1@x\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
}  // namespace

TEST(ParseRequestTest, CopiesWhatHandlersRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string from_user;
    std::string from_display;
    // Absent and unusable differ: no Expires header gives nullopt, while "Expires: soon" gives a
    // present but empty string.
    std::optional<std::string> expires;
    std::string auth_user;
  } cases[] = {
      {"plain", Req("From: <sip:34020000001110000001@3402000000>;tag=1\r\nTo: <sip:a@b>\r\nExpires: 3600\r\n"),
       "34020000001110000001", "", "3600", ""},
      {"display and compact From", Req("f: \"Cam\" <sip:34020000001110000001@3402000000>;tag=1\r\nt: <sip:a@b>\r\n"),
       "34020000001110000001", "Cam", std::nullopt, ""},
      {"no user", Req("From: <sip:3402000000>;tag=1\r\nTo: <sip:a@b>\r\nExpires: 0\r\n"), "", "", "0", ""},
      {"refused Expires keeps its name", Req("From: <sip:x@y>;tag=1\r\nTo: <sip:a@b>\r\nExpires: soon\r\n"), "x", "",
       "", ""},
      {"Expires as a date", Req("From: <sip:x@y>;tag=1\r\nTo: <sip:a@b>\r\nExpires: Thu, 01 Dec 2033 16:00:00 GMT\r\n"),
       "x", "", "Thu, 01 Dec 2033 16:00:00 GMT", ""},
      {"digest", Req("From: <sip:x@y>;tag=1\r\nTo: <sip:a@b>\r\nAuthorization: Digest username=\"u1\",nonce=\"n\",uri=\"sip:a@b\",response=\"r\"\r\n"),
       "x", "", std::nullopt, "u1"},
      // Found by fuzzing: a surplus Content-Type lands among the erroneous headers in its own class.
      {"duplicate and broken Content-Type",
       Req("From: <sip:x@y>;tag=1\r\nTo: <sip:a@b>\r\nContent-Type: Application/MANSCDP+x02>;ta\r\n"
           "Content-Type: Application/MANSCDP+xml\r\nExpires: 60\r\n",
           "<Query/>"),
       "x", "", "60", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRequest(c.text);
    // r is dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->method, "REGISTER");
    EXPECT_EQ(r->from_user, c.from_user);
    EXPECT_EQ(r->from.display, c.from_display);
    EXPECT_EQ(r->expires, c.expires);
    EXPECT_EQ(r->authorization ? r->authorization->username : "", c.auth_user);
  }
  // A status line starts a SIP response, not a request, so it is an error just as empty text is.
  EXPECT_FALSE(ParseRequest("SIP/2.0 200 OK\r\n\r\n").ok());
  EXPECT_FALSE(ParseRequest("").ok());
}
