// Pure rules: the state machine table, stream paths and the key check.
#include "engine/auth.h"
#include "engine/stream_errors.h"
#include "engine/stream_path.h"
#include "engine/stream_state.h"
#include "stream_test_util.h"
#include "support/engine_log_capture.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <openssl/evp.h>

#include <cctype>
#include <map>

using namespace engine;
using namespace std::chrono_literals;

// Walks the full grid of 5 states by 8 actions. The 12 pairs in the table must give the listed
// state, and the other 28 must give no value, so a transition added by mistake fails just as a
// missing one does.
TEST(StreamFSMTest, EveryPairOfStateAndAction) {
  using S = StreamState;
  using A = StreamAction;
  const std::map<std::pair<S, A>, S> table = {
      {{S::WaitPublish, A::Publish}, S::WaitTrack},     {{S::WaitPublish, A::Timeout}, S::Closed},
      {{S::WaitPublish, A::LastLeave}, S::Closed},      {{S::WaitPublish, A::Close}, S::Closed},
      {{S::WaitTrack, A::TrackAvailable}, S::Publishing}, {{S::WaitTrack, A::Timeout}, S::Closed},
      {{S::WaitTrack, A::LastLeave}, S::WaitClose},     {{S::WaitTrack, A::Close}, S::Closed},
      {{S::Publishing, A::Timeout}, S::WaitPublish},    {{S::Publishing, A::LastLeave}, S::WaitClose},
      {{S::Publishing, A::Close}, S::Closed},           {{S::WaitClose, A::Timeout}, S::Closed},
      {{S::WaitClose, A::FirstEnter}, S::Publishing},   {{S::WaitClose, A::Close}, S::Closed},
  };
  // The bounds are plain numbers cast to the enums, so a state or action added beyond 4 or 7 is
  // not visited until they are raised.
  for (int s = 0; s <= 4; ++s) {
    for (int a = 0; a <= 7; ++a) {
      SCOPED_TRACE(std::string(StateName(S(s))) + " " + std::string(ActionName(A(a))));
      auto it = table.find({S(s), A(a)});
      auto got = StreamFSM(S(s), A(a));
      if (it == table.end()) {
        EXPECT_FALSE(got.has_value());
      } else {
        // Stops before the dereference below, which would be undefined on an empty optional.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, it->second);
      }
    }
  }
}

TEST(StreamFSMTest, NamesAndNext) {
  EXPECT_EQ(StateName(StreamState::WaitPublish), "⌛");
  EXPECT_EQ(StateName(StreamState::Closed), "🔴");
  EXPECT_EQ(ActionName(StreamAction::TrackAvailable), "track available");
  EXPECT_EQ(ActionName(StreamAction::NoTracks), "no tracks");
  SEclose e;
  // The event carries state and action as integers, and Next has to agree with the table:
  // WaitClose with FirstEnter gives Publishing, while WaitClose with Publish is no transition.
  e.From = int(StreamState::WaitClose);
  e.Action = int(StreamAction::FirstEnter);
  EXPECT_EQ(Next(e), StreamState::Publishing);
  e.Action = int(StreamAction::Publish);
  EXPECT_FALSE(Next(e).has_value());
}

// Parses each input, then splits the resulting path. The last segment is the stream name, the
// first is dropped and whatever lies between is the app name: "x/y/z/w" gives "y/z" and "w", while
// "live/test" leaves the app name empty.
TEST(StreamPathTest, ParseAndSplit) {
  struct Case {
    std::string in;
    bool ok;
    std::string path;
    std::string app, name;  // of SplitStreamPath; name empty: fewer than two segments
  };
  const Case cases[] = {
      {"live/test", true, "live/test", "", "test"},
      {"/live/test/", true, "live/test", "", "test"},
      {"live/a/b", true, "live/a/b", "a", "b"},
      {"x/y/z/w", true, "x/y/z/w", "y/z", "w"},
      {"live", true, "live", "", ""},
      {"live/test?bufferTime=2s&x=1&x=2", true, "live/test", "", "test"},
      {"live/te%20st", true, "live/te st", "", "te st"},
      {"live/%zz", false, "", "", ""},
      {"li:ve/test", false, "", "", ""},
      {std::string("live/\x01"), false, "", "", ""},
      {"34020000001320000001/34020000001320000001", true, "34020000001320000001/34020000001320000001", "",
       "34020000001320000001"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseStreamURL(c.in);
    ASSERT_EQ(u.ok(), c.ok) << (u.ok() ? "" : u.error().text());
    // A refused input has no value to read, so the remaining fields of such a case are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(u->Path, c.path);
    auto parts = SplitStreamPath(u->Path);
    // "live" is a valid path but has a single segment, so parsing succeeds and only the split
    // refuses it.
    if (c.name.empty()) {
      EXPECT_FALSE(parts.has_value());
    } else {
      ASSERT_TRUE(parts.has_value());
      EXPECT_EQ(parts->AppName, c.app);
      EXPECT_EQ(parts->StreamName, c.name);
    }
  }
  // A repeated key keeps its values in order, and escapes in values are decoded, so "a%2Bb" reads
  // as "a+b".
  auto u = ParseStreamURL("live/test?bufferTime=2s&x=1&x=2&e=a%2Bb");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(ArgValue(u->Query, "bufferTime"), "2s");
  EXPECT_EQ(u->Query.at("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ArgValue(u->Query, "e"), "a+b");
  EXPECT_EQ(PathWithoutQuery("a/b?c=d"), "a/b");
}

namespace {
// Turns the 16 digest bytes into 32 characters, in either letter case.
std::string Md5Hex(const std::string& text, bool upper) {
  unsigned char d[16];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char two[3];
  for (unsigned char c : d) {
    // The zero padding keeps two digits per byte: 10 becomes "0a". Without it some digests would
    // come out shorter than 32 characters.
    std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", c);
    out += two;
  }
  return out;
}
// Lower-case digits with no prefix or padding, so 255 gives "ff".
std::string Hex(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<long long>(v));
  return buf;
}
}  // namespace

TEST(AuthKeyTest, Table) {
  testsupport::EngineLogCapture logs;
  // One clock reading serves both the expiry texts and the check itself, so an expiry one second
  // back stays exactly that however slowly the test runs.
  const auto now = std::chrono::system_clock::now();
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string key = "k3y", path = "live/test";
  const std::string future = Hex(nowSec + 600), past = Hex(nowSec - 1);
  // The secret is the MD5 of key, path and expiry text joined in this order without separators;
  // the expiry goes in as its hex text, not as a number.
  const std::string good = Md5Hex(key + path + future, false);
  struct Case {
    std::string name, secret, expire;
    bool ok;
    std::string log;
  };
  std::string badPair = good;
  // Spoils one digit but keeps the length at 32, so the case gets past the length check and fails
  // on the secret.
  badPair[5] = 'g';
  // The past-expiry secret is computed from that same past expiry, so only the time can be the
  // reason for refusal.
  const Case cases[] = {
      {"lower-case hex", good, future, true, ""},
      {"upper-case hex", Md5Hex(key + path + future, true), future, true, ""},
      {"past expiry", Md5Hex(key + path + past, false), past, false, "auth failed expired"},
      {"expiry not hex", good, "zz", false, "auth failed expired"},
      {"31 characters", good.substr(0, 31), future, false, "auth failed secret length must be 32"},
      {"another path", Md5Hex(key + "live/other" + future, false), future, false, "auth failed invalid secret "},
      {"not a hex pair", badPair, future, false, "auth failed invalid secret "},
  };
  config::Engine eng;
  // The expected log texts are English, so the language is fixed for the run.
  eng.LogLang = "en";
  auto* saved = config::Global;
  config::Global = &eng;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans all the cases and some share a message, so each case checks that its own
    // count grew by one.
    size_t before = c.log.empty() ? 0 : logs.Count(c.log);
    auto err = CheckAuthKey(key, path, c.secret, c.expire, log::Logger(), now);
    EXPECT_EQ(!err, c.ok) << c.secret << " " << c.expire << " " << (err ? err.text() : std::string());
    if (!c.ok) {
      EXPECT_TRUE(err.Is(ErrAuth));
      EXPECT_EQ(logs.Count(c.log), before + 1);
    }
  }
  // The global must not keep pointing at the local object after the test. The checks in the loop
  // are EXPECT, not ASSERT, because an ASSERT would return before this line.
  config::Global = saved;
}
