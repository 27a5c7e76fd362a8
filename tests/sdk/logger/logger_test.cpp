/*
 * Checks level parsing, filtering, Fatal and the masking of secrets. The tests replace the
 * logger's output with a sink that collects lines, and the Fatal test also replaces the exit call,
 * so the test process survives it.
 */
#include "sdk/logger/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sdk::logger::Level;
using sdk::logger::Logger;

// An unknown name and an empty one both give Error, so a mistyped level still lets errors through.
TEST(LoggerTest, ParseLevelAcceptsNamesInAnyCaseAndFallsBackToError) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"Warning", Level::Warn}, {"INFO", Level::Info},  {"debug", Level::Debug}, {"TrAcE", Level::Trace},
      {"verbose", Level::Error}, {"", Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdk::logger::ParseLevel(c.name), c.want);
  }
}

TEST(LoggerTest, WritesLinesAtOrAboveItsLevel) {
  std::vector<std::string> lines;
  Logger log(Level::Warn);
  // The sink is handed a view, so each line is copied into a string to keep it.
  log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log.Debug("d");
  log.Info("i");
  log.Warn("驱动停止,x");
  log.Error("e");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN 驱动停止,x\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ERROR e\n"), std::string::npos) << lines[1];
}

TEST(LoggerTest, FatalWritesThenExitsWithStatusOne) {
  std::vector<std::string> lines;
  std::vector<int> exits;
  Logger log;
  log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // Must be set before Fatal is called, since Fatal ends by exiting.
  log.SetExit([&](int s) { exits.push_back(s); });
  log.Fatal("消息队列连接错误,lost");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("FATAL 消息队列连接错误,lost"), std::string::npos);
  EXPECT_EQ(exits, std::vector<int>{1});
}

TEST(LoggerTest, SecretsAreMaskedWherever) {
  std::vector<std::string> lines;
  Logger log;
  log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log.AddSecret("s3cr3t");
  log.AddSecret("");  // no secret: nothing to mask
  // Each occurrence becomes six asterisks, so the two that stand back to back give twelve.
  log.Error("Get \"http://h/core/auth/token?appsecret=s3cr3t\": refused s3cr3ts3cr3t");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("appsecret=******\": refused ************"), std::string::npos) << lines[0];
}
