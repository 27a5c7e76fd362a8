/*
 * Feeds XML bodies as text to the two decoders and checks which fields come out. DecodeXML trusts
 * the declared charset and fails on bytes that do not fit it; DecodeWithFallback also handles
 * unlabelled, wrongly labelled and damaged GBK. Both fill a record passed in by the caller, and
 * what was read before an error stays in it, so each attempt gets a fresh record.
 */
#include "plugins/gb28181/manscdp.h"

#include <gtest/gtest.h>

using namespace plugins::gb28181;

namespace {
// "摄像头通道1" in GBK, bytes from the GB 2312 code table.
const std::string kGbkName = "\xC9\xE3\xCF\xF1\xCD\xB7\xCD\xA8\xB5\xC0" "1";
// The same six characters take 16 bytes here and 11 in GBK. The GBK literal is split before its
// final 1 because a hex escape would take that digit as part of itself.
const std::string kUtf8Name = "摄像头通道1";

// The declaration and the name are inserted as raw bytes, so a test can make the label and the
// real encoding disagree. The first item also carries an unknown element, an empty integer and a
// padded one; the second leaves most fields out.
std::string Catalog(const std::string& decl, const std::string& name) {
  return decl +
         "<Response>\n<CmdType>Catalog</CmdType>\n<SN>17</SN>\n<DeviceID>34020000001110000001</DeviceID>\n"
         "<SumNum>2</SumNum>\n<DeviceList Num=\"2\">\n"
         "<Item><DeviceID>34020000001320000001</DeviceID><Name>" + name +
         "</Name><Manufacturer>Acme</Manufacturer><ParentID>34020000001110000001</ParentID>"
         "<Port>5061</Port><Parental></Parental><SafetyWay> 2 </SafetyWay><Status>ON</Status><Extra>x</Extra></Item>\n"
         "<Item><DeviceID>34020000001320000002</DeviceID><Status>OFF</Status></Item>\n"
         "</DeviceList>\n</Response>\n";
}
}  // namespace

TEST(ManscdpTest, DecodesCatalogInDeclaredOrDetectedCharset) {
  struct Case {
    const char* name;
    std::string body;
    bool first_ok;  // DecodeXML alone succeeds
  } cases[] = {
      {"utf-8 without declaration", Catalog("", kUtf8Name), true},
      {"utf-8 declared", Catalog("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", kUtf8Name), true},
      {"gbk declared as GB2312", Catalog("<?xml version=\"1.0\" encoding=\"GB2312\"?>\n", kGbkName), true},
      {"gbk declared as gbk", Catalog("<?xml version=\"1.0\" encoding=\"gbk\"?>\n", kGbkName), true},
      {"gbk without label", Catalog("<?xml version=\"1.0\"?>\n", kGbkName), false},
      {"gbk labelled utf-8", Catalog("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", kGbkName), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed decode can leave fields behind, so the second attempt below uses its own record;
    // otherwise leftovers could make it pass.
    MessageRecord first;
    // The last two rows fail because the name is not valid UTF-8: its first byte C9 opens a
    // two-byte sequence, and E3 cannot continue it.
    EXPECT_EQ(DecodeXML(c.body, first).ok(), c.first_ok);
    MessageRecord m;
    // The fallback has to give the same result for all six rows, whether or not the first decode
    // worked.
    auto err = DecodeWithFallback(c.body, m);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(m.CmdType, "Catalog");
    EXPECT_EQ(m.SN, 17);
    EXPECT_EQ(m.SumNum, 2);
    ASSERT_EQ(m.DeviceList.size(), 2u);
    auto& a = m.DeviceList[0];
    EXPECT_EQ(a.DeviceID, "34020000001320000001");
    EXPECT_EQ(a.Name, kUtf8Name);
    EXPECT_EQ(a.Manufacturer, "Acme");
    EXPECT_EQ(a.ParentID, "34020000001110000001");
    EXPECT_EQ(a.Port, 5061);
    EXPECT_EQ(a.Parental, 0);   // empty integer element reads as 0
    EXPECT_EQ(a.SafetyWay, 2);  // integers are trimmed
    EXPECT_EQ(a.Status, "ON");
    EXPECT_EQ(m.DeviceList[1].Status, "OFF");
  }
}

TEST(ManscdpTest, LabelledGbkNameCutMidCharacterKeepsTheCatalog) {
  // Fixed-size name fields cut the last character in half.
  auto body = Catalog("<?xml version=\"1.0\" encoding=\"GB2312\"?>\n", kGbkName.substr(0, 9));
  MessageRecord m;
  auto err = DecodeWithFallback(body, m);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(m.CmdType, "Catalog");
  ASSERT_EQ(m.DeviceList.size(), 2u);
  // Nine bytes hold four whole characters and the first byte of the fifth. The next byte is the
  // "<" of the closing tag, which cannot be the second half of a GBK character, so the lone byte
  // becomes U+FFFD and the tag survives. Were it swallowed, the element would never close.
  EXPECT_EQ(m.DeviceList[0].Name, "摄像头通\uFFFD");
  EXPECT_EQ(m.DeviceList[1].Status, "OFF");
}

// An error result and usable fields go together here: the caller gets the failure but can still
// see the command and serial number that came before the damage. In the row with x1 the command is
// kept and SN stays 0.
TEST(ManscdpTest, BrokenBodiesKeepWhatWasRead) {
  struct Case {
    const char* name;
    std::string body;
    std::string cmd;
    int64_t sn;
    // False by default because the broken rows must report an error; the row with the unknown
    // charset is the one that sets it to true.
    bool ok = false;
  } cases[] = {
      {"truncated", "<Query><CmdType>Keepalive</CmdType><SN>5</SN><DeviceID>3402", "Keepalive", 5},
      {"mismatched tags", "<Notify><CmdType>Keepalive</CmdType><SN>6</SN></Query>", "Keepalive", 6},
      {"bad integer", "<Query><CmdType>RecordInfo</CmdType><SN>x1</SN></Query>", "RecordInfo", 0},
      {"empty", "", "", 0},
      {"not xml", "hello", "", 0},
      {"binary", std::string("\x00\xff\xfe<", 4), "", 0},
      // Its label names no known charset; read as GBK (ASCII here) it decodes.
      {"unknown charset", "<?xml version=\"1.0\" encoding=\"klingon\"?><Query><CmdType>Alarm</CmdType></Query>", "Alarm", 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRecord m;
    auto err = DecodeWithFallback(c.body, m);
    EXPECT_EQ(err.ok(), c.ok);
    EXPECT_EQ(m.CmdType, c.cmd);
    EXPECT_EQ(m.SN, c.sn);
  }
}

TEST(ManscdpTest, RecordListAndNotifyItems) {
  MessageRecord m;
  ASSERT_TRUE(DecodeXML("<?xml version=\"1.0\"?><Response><CmdType>RecordInfo</CmdType><SN>9</SN>"
                        "<DeviceID>34020000001320000001</DeviceID><SumNum>5</SumNum><RecordList Num=\"2\">"
                        "<Item><DeviceID>34020000001320000001</DeviceID><Name>r1</Name><FilePath>/a</FilePath>"
                        "<Address>addr</Address><StartTime>2023-11-15T06:13:20</StartTime>"
                        "<EndTime>2023-11-15T06:23:20</EndTime><Secrecy>0</Secrecy><Type>time</Type></Item>"
                        "<Item><Name>r2</Name></Item></RecordList></Response>",
                        m)
                  .ok());
  // SumNum is stored as sent, 5 here against two items in this body, since a record list may be
  // spread over several messages.
  EXPECT_EQ(m.SumNum, 5);
  ASSERT_EQ(m.RecordList.size(), 2u);
  // Compares a whole Record built by position, so the order of its fields matters to this test.
  EXPECT_EQ(m.RecordList[0], (Record{"34020000001320000001", "r1", "/a", "addr", "2023-11-15T06:13:20",
                                     "2023-11-15T06:23:20", 0, "time"}));
  // An item with nothing but a name still takes its place in the list.
  EXPECT_EQ(m.RecordList[1].Name, "r2");

  // Items of a notification carry an Event beside the channel fields, and each event must stay
  // with its own item.
  NotifyRecord n;
  ASSERT_TRUE(DecodeXML("<Notify><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>34020000001110000001</DeviceID>"
                        "<DeviceList><Item><DeviceID>c1</DeviceID><Event>VLOST</Event></Item>"
                        "<Item><DeviceID>c2</DeviceID><Event>ADD</Event><Name>two</Name></Item></DeviceList></Notify>",
                        n)
                  .ok());
  EXPECT_EQ(n.CmdType, "Catalog");
  ASSERT_EQ(n.DeviceList.size(), 2u);
  EXPECT_EQ(n.DeviceList[0].Event, "VLOST");
  EXPECT_EQ(n.DeviceList[1].Name, "two");

  // Coordinates are kept as the text the device sent, so no digits are lost to a number
  // conversion. The body has no SN, which is not an error.
  NotifyRecord p;
  ASSERT_TRUE(DecodeXML("<Notify><CmdType>MobilePosition</CmdType><DeviceID>d</DeviceID><Time>t</Time>"
                        "<Longitude>116.1</Longitude><Latitude>39.9</Latitude></Notify>",
                        p)
                  .ok());
  EXPECT_EQ(p.Longitude, "116.1");
  EXPECT_EQ(p.Latitude, "39.9");
  EXPECT_EQ(p.Time, "t");
}
