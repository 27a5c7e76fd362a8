#include "engine/util/text.h"

#include <gtest/gtest.h>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace text_test_cases {

using namespace engine::util;

TEST(TextTest, CaseChangesAsciiLettersOnly) {
  struct Case {
    const char* name;
    std::string_view in, lower, upper;
  } cases[] = {
      {"empty", "", "", ""},
      {"setting key", "PubAudio", "pubaudio", "PUBAUDIO"},
      {"transport token", "tcp/RTP/avp", "tcp/rtp/avp", "TCP/RTP/AVP"},
      {"digits and signs stay", "Port_5060-A", "port_5060-a", "PORT_5060-A"},
      // UTF-8 bytes are above 0x7f: a device name in Chinese passes through unchanged.
      {"non-ASCII bytes stay", "通道A", "通道a", "通道A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
}

TEST(TextTest, TrimSpaceDropsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string_view in, want;
  } cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\r\n\v\f", ""},
      {"nothing to trim", "a b", "a b"},
      {"both ends", "\t 12345678 \r\n", "12345678"},
      {"inside stays", "  a \t b  ", "a \t b"},
      {"one character", " x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace text_test_cases
