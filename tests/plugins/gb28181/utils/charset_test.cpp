/*
 * Checks the charset helpers with tables of byte strings, including cut and malformed ones.
 * GbkToUtf8 is held to strict conversion, while ToUtf8 picks a decoder by label and, for the GB
 * labels, replaces broken bytes instead of failing. ValidUtf8 and XmlEncodingLabel are tested
 * separately. The GBK and UTF-8 constants hold the same text, so each conversion can be compared
 * with a known result.
 */
#include "plugins/gb28181/utils/charset.h"

#include <gtest/gtest.h>

using namespace plugins::gb28181::utils;

// "摄像头通道1" in GBK, bytes from the GB 2312 code table.
const std::string kGbk = "\xC9\xE3\xCF\xF1\xCD\xB7\xCD\xA8\xB5\xC0" "1";
// Same six characters as kGbk: 16 bytes here against 11 there, so converting makes the text
// longer.
const std::string kUtf8 = "摄像头通道1";

TEST(CharsetTest, GbkToUtf8ConvertsOrFails) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"gbk", kGbk, true, kUtf8},
      {"ascii", "abc", true, "abc"},
      {"empty", "", true, ""},
      {"truncated lead byte", kGbk + "\xC9", false, ""},
      {"invalid trail", "\x81\x20", false, ""},
      {"long input crosses buffers", std::string(5000, 'a') + kGbk, true, std::string(5000, 'a') + kUtf8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GbkToUtf8(c.in);
    EXPECT_EQ(r.ok(), c.ok);
    // The value is read only on success; a wrong outcome was already reported by the line above.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// The same cut input that GbkToUtf8 refuses, kGbk plus a lone 0xC9, must pass here with U+FFFD at
// its end. In the row cut at 9 bytes, four characters take 8 bytes and the ninth is the lead byte
// of the fifth; '<' cannot be its second byte, so it survives. An empty label is treated as UTF-8,
// and UTF-8 stays strict.
TEST(CharsetTest, LabelSelectsDecoder) {
  struct Case {
    const char* label;
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"GB2312", kGbk, true, kUtf8},
      {"gbk", kGbk, true, kUtf8},
      {"GB18030", kGbk, true, kUtf8},
      {"UTF-8", kUtf8, true, kUtf8},
      {"", kUtf8, true, kUtf8},
      {"utf-8", kGbk, false, ""},  // GBK bytes are not UTF-8
      {"", kGbk, false, ""},
      {"klingon", "abc", false, ""},
      {"ISO-8859-1", "caf\xE9", true, "café"},
      // A name cut mid-character: the lone lead byte is replaced, the ASCII after it kept.
      {"GB2312", kGbk.substr(0, 9) + "<x", true, "摄像头通\uFFFD<x"},
      // Truncated at the end.
      {"gbk", kGbk + "\xC9", true, kUtf8 + "\uFFFD"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Labels repeat in the table, so the row number is needed to tell failures apart.
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << c.label << ")");
    auto r = ToUtf8(c.label, c.in);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text());
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// The bad rows follow from their decoded values: C0 AF would be '/' in two bytes, ED A0 80 is
// U+D800, and F4 90 80 80 is U+110000, one past the last code point.
TEST(CharsetTest, ValidUtf8RejectsMalformedSequences) {
  struct Case {
    const char* name;
    std::string in;
    bool want;
  } cases[] = {
      {"ascii", "abc", true},
      {"chinese", kUtf8, true},
      {"four byte", "\xF0\x9F\x98\x80", true},
      {"truncated", "\xE6\x91", false},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8(c.in), c.want);
  }
}

// The label comes back as written, without case folding. A byte order mark, either kind of quote
// and spaces around '=' are accepted; an unquoted value or a declaration without its closing "?>"
// gives an empty label.
TEST(CharsetTest, XmlEncodingLabel) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"(<?xml version="1.0" encoding="GB2312"?><Query/>)", "GB2312"},
      {"\xEF\xBB\xBF <?xml version='1.0' encoding = 'gbk' ?><a/>", "gbk"},
      {R"(<?xml version="1.0"?><Query/>)", ""},
      {"<Query/>", ""},
      {R"(<?xml version="1.0" encoding="GB2312")", ""},  // unterminated declaration
      {R"(<?xml encoding=GBK?>)", ""},
      {"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(XmlEncodingLabel(c.doc), c.want);
  }
}
