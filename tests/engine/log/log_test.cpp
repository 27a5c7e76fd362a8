/*
 * Checks the exact JSON text that loggers write, and how durations are formatted. Loggers are
 * derived from one another through Named, With and Lang, and a capture object collects what they
 * print. The level and the global writer list belong to no single logger, so a test that changes
 * either has to put it back before it ends.
 */
#include "engine/log/log.h"
#include "support/engine_log_capture.h"

#include <gtest/gtest.h>

using namespace engine::log;
using namespace std::chrono_literals;

TEST(LogTest, LineHasLevelNameMessageAndFieldsInOrder) {
  testsupport::EngineLogCapture c;
  Logger root;
  auto l = root.Named("engine").Named("gb28181").With({Str("stream", "live/test")});
  l.Warn("event cost too much time", {Dur("cost", 1500ms), Int("n", 3)});
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Names join with a dot, fields from With come before those of the call, and a duration is a
  // quoted string while an integer is bare.
  EXPECT_EQ(lines[0],
            R"({"L":"WARN","N":"engine.gb28181","M":"event cost too much time","stream":"live/test","cost":"1.5s","n":3})");
}

// Layers of fields print outermost first, whatever is named or translated after them; a key
// repeated by an inner layer takes its value at the outer one's place; a sibling keeps its own.
TEST(LogTest, LayeredFieldsPrintOutermostFirst) {
  testsupport::EngineLogCapture c;
  auto stream = Logger().With({Str("stream", "live/test"), Int("id", 4)});
  auto viewer = stream.With({Str("type", "FLVViewer")}).Named("flv");
  auto video = viewer.With({Str("track", "h264"), Int("id", 5)});
  auto audio = viewer.With({Str("track", "aac")});
  video.Info("read", {Int("seq", 1)});
  audio.Info("read");
  stream.Info("stream");
  auto lines = c.Lines();
  // Asserted rather than expected, because the indexing below would run past the end if a line
  // were missing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"L":"INFO","N":"flv","M":"read","stream":"live/test","id":5,"type":"FLVViewer","track":"h264","seq":1})");
  EXPECT_EQ(lines[1], R"({"L":"INFO","N":"flv","M":"read","stream":"live/test","id":4,"type":"FLVViewer","track":"aac"})");
  EXPECT_EQ(lines[2], R"({"L":"INFO","M":"stream","stream":"live/test","id":4})");
}

TEST(LogTest, TableTranslatesMessageAndKeysAndLevelFilters) {
  testsupport::EngineLogCapture c;
  auto table = std::make_shared<Table>(Table{{"wait publisher", "等待发布者"}, {"remains", "剩余"}});
  auto l = Logger().Lang(table).Named("s").With({Dur("remains", 10s)});
  l.Info("wait publisher");
  SetLevel(Level::Warn);
  l.Info("dropped");
  // Restores the level for the tests that run after this one in the same process.
  SetLevel(Level::Debug);
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"L":"INFO","N":"s","M":"等待发布者","剩余":"10s"})");
}

TEST(LogTest, FailingWriterIsRemoved) {
  int calls = 0;
  auto id = MultipleWriter::Global().Add([&](std::string_view) {
    ++calls;
    return false;
  });
  Logger().Error("a");
  Logger().Error("b");
  // Line "a" reaches the writer, whose false return drops it, so "b" no longer raises the count.
  EXPECT_EQ(calls, 1);
  // The callback holds a reference to the local counter, so it must not stay registered after the
  // test returns.
  MultipleWriter::Global().Remove(id);
}

TEST(LogTest, DurationsPrintLikeGo) {
  // A zero unit between two others is kept, as in 3601s giving 1h0m1s, while trailing zeros of a
  // fraction go, as in 1500ms giving 1.5s.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},        {1500ms, "1.5s"},  {500ms, "500ms"}, {90s, "1m30s"},
               {3601s, "1h0m1s"},  {1us, "1µs"},      {999ns, "999ns"}, {-2s, "-2s"},
               {100ms, "100ms"},   {1234567ns, "1.234567ms"}};
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}
