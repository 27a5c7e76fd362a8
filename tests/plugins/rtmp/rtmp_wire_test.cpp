// The RTMP wire codec and AMF without sockets: values through encoder and decoder, AMF3 forms
// built byte by byte, chunk streams in every split, and input that must be refused.
#include "engine/codec/amf.h"
#include "plugins/rtmp/chunk.h"
#include "plugins/rtmp/conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

namespace {

using namespace plugins::rtmp;
namespace amf = engine::codec::amf;
using V = amf::Value;

// Takes ints so that hex values and character literals can mix in one list; each is cut to its low
// eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int x : b) out.push_back(uint8_t(x));
  return out;
}

TEST(AMF0, ValuesSurviveEncodeAndDecode) {
  V obj = V::Obj({{"app", V::Str("live")}, {"n", V::Num(3.5)}, {"ok", V::Bool(true)}, {"none", V::Nil()}});
  V ecma = V::Obj({{"duration", V::Num(0)}});
  // The flag picks the ECMA array form on the wire, and the decoder has to set it again, which
  // tells this value from the plain object before it.
  ecma.ecma = true;
  V arr;
  arr.type = amf::Type::Array;
  arr.items = {V::Num(1), V::Str("x")};
  // 70000 bytes do not fit the 16-bit length of an ordinary AMF0 string (65535 at most), so the
  // encoder has to take the long string form.
  std::string longStr(70000, 'a');
  amf::Encoder e;
  e.Str("connect").Num(1).Add(obj).Add(ecma).Add(arr).Str(longStr).Add(V{}).Nil();
  auto vals = amf::DecodeAMF0(e.Bytes());
  ASSERT_TRUE(vals) << vals.error().text();
  ASSERT_EQ(vals->size(), 8u);
  EXPECT_EQ((*vals)[0].str, "connect");
  EXPECT_EQ((*vals)[1].num, 1);
  EXPECT_EQ((*vals)[2].GetStr("app"), "live");
  EXPECT_EQ((*vals)[2].GetNum("n"), 3.5);
  EXPECT_TRUE((*vals)[2].Get("ok")->flag);
  EXPECT_EQ((*vals)[2].Get("none")->type, amf::Type::Null);
  EXPECT_TRUE((*vals)[3].ecma);
  // The fallback of -1 keeps a lost key from passing as the expected 0.
  EXPECT_EQ((*vals)[3].GetNum("duration", -1), 0);
  ASSERT_EQ((*vals)[4].items.size(), 2u);
  EXPECT_EQ((*vals)[4].items[1].str, "x");
  EXPECT_EQ((*vals)[5].str.size(), 70000u);
  EXPECT_EQ((*vals)[6].type, amf::Type::Undefined);
  EXPECT_EQ((*vals)[7].type, amf::Type::Null);
}

TEST(AMF0, ReferenceAndSwitchToAMF3) {
  // {a: 1} then a reference to it, then 0x11 + AMF3 integer -5.
  auto in = Bytes({0x03, 0, 1, 'a', 0x00, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x07, 0, 0, 0x11, 0x04, 0xff, 0xff, 0xff, 0xfb});
  auto vals = amf::DecodeAMF0(in);
  ASSERT_TRUE(vals) << vals.error().text();
  ASSERT_EQ(vals->size(), 3u);
  // The reference 0x07 0 0 names entry 0 of the object table, the {a: 1} just read, and comes back
  // as a full value.
  EXPECT_EQ((*vals)[1].GetNum("a"), 1);
  // An AMF3 integer has 29 bits: seven from each of the first three bytes and eight from the
  // fourth. FF FF FF FB gives 0x1FFFFFFB, which is 5 below 2^29 and so reads as -5 once the sign
  // is extended.
  EXPECT_EQ((*vals)[2].num, -5);
}

TEST(AMF3, ObjectsStringsAndReferences) {
  // Dynamic anonymous object {code: "ok", n: 300} with a sealed member "level" = "status",
  // then the same object by reference, then a string by reference ("code").
  auto in = Bytes({0x0A, 0x1B, 0x01, 0x0B, 'l', 'e', 'v', 'e', 'l', 0x06, 0x0D, 's', 't', 'a', 't', 'u', 's',
                   0x09, 'c', 'o', 'd', 'e', 0x06, 0x05, 'o', 'k', 0x03, 'n', 0x04, 0x82, 0x2C, 0x01,
                   0x0A, 0x00, 0x06, 0x00});
  // The traits byte 0x1B reads from the low bit up: object inline, traits inline, not
  // externalizable, dynamic, and 0x1B >> 4 = 1 sealed member. The sealed value follows the
  // member's name; the dynamic pairs then run until the empty name 0x01.
  auto vals = amf::DecodeAMF3(in);
  ASSERT_TRUE(vals) << vals.error().text();
  ASSERT_EQ(vals->size(), 3u);
  EXPECT_EQ((*vals)[0].GetStr("level"), "status");
  EXPECT_EQ((*vals)[0].GetStr("code"), "ok");
  // 0x82 0x2C holds seven bits per byte: 2 * 128 + 44 = 300.
  EXPECT_EQ((*vals)[0].GetNum("n"), 300);
  EXPECT_EQ((*vals)[1].GetStr("code"), "ok");
  // The last value, 0x06 0x00, asks for string 0. The empty class name takes no place in the
  // string table, so the first entry is the sealed member's name.
  EXPECT_EQ((*vals)[2].str, "level");
}

TEST(AMF3, ArrayWithDenseAndAssociativeParts) {
  // 0x05 is a dense count of 2 shifted left over the inline bit. The named pairs come first on the
  // wire (k = false), the empty name 0x01 ends them, and only then do the two dense items follow.
  auto in = Bytes({0x09, 0x05, 0x03, 'k', 0x02, 0x01, 0x04, 0x07, 0x06, 0x03, 'z'});
  auto vals = amf::DecodeAMF3(in);
  ASSERT_TRUE(vals) << vals.error().text();
  ASSERT_EQ((*vals)[0].items.size(), 2u);
  EXPECT_EQ((*vals)[0].items[0].num, 7);
  EXPECT_EQ((*vals)[0].items[1].str, "z");
  EXPECT_FALSE((*vals)[0].Get("k")->flag);
}

TEST(AMF, MalformedInputIsRefused) {
  std::vector<uint8_t> deep;
  // Each round opens a strict array with a count of one, so the next array is its single item.
  // With the null below the input is complete and well formed, and only the depth can be the
  // reason to refuse it.
  for (int i = 0; i < 100; ++i) deep.push_back(0x0A), deep.insert(deep.end(), {0, 0, 0, 1});
  deep.push_back(0x05);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool amf3;
  } cases[] = {
      {"cut number", Bytes({0x00, 1, 2}), false},
      {"cut string", Bytes({0x02, 0, 9, 'a'}), false},
      {"object without end", Bytes({0x03, 0, 1, 'a', 0x05}), false},
      {"reference ahead", Bytes({0x07, 0, 0}), false},
      {"unknown marker", Bytes({0x42}), false},
      {"array count past input", Bytes({0x0A, 0xff, 0xff, 0xff, 0xff}), false},
      {"nesting too deep", deep, false},
      {"amf3 string reference ahead", Bytes({0x06, 0x04}), true},
      {"amf3 traits reference ahead", Bytes({0x0A, 0x15}), true},
      {"amf3 externalizable", Bytes({0x0A, 0x07, 0x01}), true},
      {"amf3 dense count past input", Bytes({0x09, 0xff, 0xff, 0xff, 0x7f, 0x01}), true},
      {"amf3 vector", Bytes({0x0D, 0x01}), true},
  };
  // The two AMF3 references point into empty tables: 0x04 >> 1 is string 2, and 0x15 >> 2 is
  // traits 5.
  for (auto& c : cases) {
    auto r = c.amf3 ? amf::DecodeAMF3(c.in) : amf::DecodeAMF0(c.in);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(AMF, ReferenceCopiesAreBounded) {
  // Each object holds 8 references to the one before: 8^n copies if unbounded.
  std::vector<uint8_t> in;
  in.insert(in.end(), {0x03, 0, 0, 0x09});  // object 0: {}
  for (int i = 1; i < 12; ++i) {
    in.push_back(0x03);
    // Six bytes per property: a name of length one (a to h), then a reference to object i - 1,
    // which works because objects are numbered in the order they open. The whole input is 576
    // bytes, yet the last object would expand to 8^11, about 8.6 billion, copies of object 0.
    for (int k = 0; k < 8; ++k) in.insert(in.end(), {0, 1, uint8_t('a' + k), 0x07, 0, uint8_t(i - 1)});
    in.insert(in.end(), {0, 0, 0x09});
  }
  EXPECT_FALSE(amf::DecodeAMF0(in));
}

// One message as given to the writer and as expected back from the parser. The chunk stream csid
// is only an input; the test compares the other four fields.
struct Sent {
  uint32_t csid;
  uint8_t type;
  uint32_t ts;
  uint32_t sid;
  std::vector<uint8_t> body;
};

// Joins the buffers from Gather into contiguous wire bytes. The writer carries its chunk size from
// call to call, so calls must be made in wire order.
std::vector<uint8_t> Frame(ChunkWriter& w, const Sent& s) {
  auto bufs = w.Gather(s.csid, s.type, s.ts, s.sid, s.body);
  std::vector<uint8_t> out;
  for (auto& b : bufs) {
    auto* p = static_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}

TEST(Chunks, MessagesComeBackWholeInAnySplit) {
  std::vector<Sent> msgs;
  std::vector<uint8_t> big(5000);
  // Bytes 128 apart differ (0 and 896 mod 256 = 128), so a chunk of the starting size put in the
  // wrong neighbouring place shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  msgs.push_back({kCSVideo, kVideo, 40, 1, big});
  msgs.push_back({kCSAudio, kAudio, 23, 1, std::vector<uint8_t>(300, 0xAA)});
  msgs.push_back({kCSVideo, kVideo, 0x1000000 + 5, 1, big});  // extended time stamp
  // An empty body must still come out as a message, although no payload byte ever arrives to
  // complete it.
  msgs.push_back({kCSCommand, kCommandAMF0, 0, 0, {}});
  // The sender raises its chunk size halfway: the parser must follow from the next chunk on.
  ChunkWriter w;
  std::vector<uint8_t> wire;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // The announcement has to be on the wire before the first chunk of the new size, or the parser
    // would look for headers inside the payload. The 5000 byte body takes 40 chunks of 128 before
    // the change and 2 of 4096 after it.
    if (i == 2) {
      auto b = Frame(w, {kCSControl, kSetChunkSize, 0, 0, U32Body(4096)});
      wire.insert(wire.end(), b.begin(), b.end());
      w.SetChunkSize(4096);
    }
    auto b = Frame(w, msgs[i]);
    wire.insert(wire.end(), b.begin(), b.end());
  }
  // The fixed seed makes a failing split repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // Chunk size and earlier headers live in the parser, so every round needs a new one.
    ChunkParser p(engine::util::BytesPool{});
    std::vector<Message> got;
    size_t pos = 0;
    while (pos < wire.size()) {
      // Round 0 feeds single bytes, which cuts every header and body at each possible place; later
      // rounds feed 1 to 700 bytes.
      size_t n = round == 0 ? 1 : std::min(wire.size() - pos, size_t(rng() % 700 + 1));
      auto err = p.Feed(std::span<const uint8_t>(wire.data() + pos, n), [&](Message&& m) { got.push_back(std::move(m)); });
      ASSERT_FALSE(err) << err.text();
      pos += n;
    }
    // The extra message is Set Chunk Size: the parser obeys it and also hands it to the callback.
    ASSERT_EQ(got.size(), msgs.size() + 1);
    std::vector<Message> media;
    for (auto& m : got) {
      if (m.type != kSetChunkSize) media.push_back(std::move(m));
    }
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(media[i].type, msgs[i].type) << i;
      EXPECT_EQ(media[i].timestamp, msgs[i].ts) << i;
      EXPECT_EQ(media[i].streamID, msgs[i].sid) << i;
      auto b = media[i].body.Bytes();
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), msgs[i].body) << i;
    }
    EXPECT_EQ(p.ChunkSize(), 4096u);
  }
}

TEST(Chunks, CompressedHeadersAddTheirDeltas) {
  // fmt 0 at 1000, fmt 1 +40 (new length), fmt 2 +40, fmt 3 repeating +40 (same length).
  auto in = Bytes({0x06, 0x00, 0x03, 0xE8, 0, 0, 2, 9, 1, 0, 0, 0, 0xA1, 0xA2,
                   0x46, 0, 0, 40, 0, 0, 1, 9, 0xB1,
                   0x86, 0, 0, 40, 0xC1,
                   0xC6, 0xD1});
  ChunkParser p(engine::util::BytesPool{});
  std::vector<Message> got;
  ASSERT_FALSE(p.Feed(in, [&](Message&& m) { got.push_back(std::move(m)); }));
  ASSERT_EQ(got.size(), 4u);
  // The top two bits of each first byte are the fmt, the low six the chunk stream: 0x06, 0x46,
  // 0x86 and 0xC6 are fmt 0 to 3 on stream 6. The first time is 0x03E8 = 1000. The final fmt 3
  // follows a finished message, so it starts a new one and adds 40 again.
  uint32_t want[] = {1000, 1040, 1080, 1120};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].timestamp, want[i]) << i;
    // Only the fmt 0 header carries the stream ID; the other three messages inherit it.
    EXPECT_EQ(got[i].streamID, 1u) << i;
  }
  EXPECT_EQ(got[3].body[0], 0xD1);
}

TEST(Chunks, FaultsEndTheParse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
  } cases[] = {
      {"continuation before start", Bytes({0xC6, 1, 2, 3})},
      {"fmt 1 before start", Bytes({0x46, 0, 0, 0, 0, 0, 1, 9, 0})},
      {"message over the limit", Bytes({0x06, 0, 0, 0, 0xff, 0xff, 0xff, 9, 0, 0, 0, 0})},
      {"chunk size zero", Bytes({0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"short chunk size", Bytes({0x02, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 1})},
  };
  for (auto& c : cases) {
    // The limit is 1 MiB, far below the 0xFFFFFF bytes announced by the oversized case.
    ChunkParser p(engine::util::BytesPool{}, 1 << 20);
    auto err = p.Feed(c.in, [](Message&&) {});
    EXPECT_TRUE(err) << c.name;
    // A new parser would merely wait for more after this lone byte, so an error here can only come
    // from the earlier fault.
    EXPECT_TRUE(p.Feed(Bytes({0x02}), [](Message&&) {})) << c.name << ": the fault stays";
  }
}

TEST(Chunks, UnfinishedMessagesAcrossStreamsAreBounded) {
  // Sixty chunk streams each announce a 1 MB message and send its first chunk.
  std::vector<uint8_t> in;
  for (int cs = 3; cs < 63; ++cs) {
    // A fmt 0 header with length 0x100000. One such message is within the 4 MiB limit; together
    // they announce 60 MiB, although only 7680 body bytes have arrived.
    in.insert(in.end(), {uint8_t(cs), 0, 0, 0, 0x10, 0, 0, 9, 0, 0, 0, 0});
    in.insert(in.end(), 128, 0);
  }
  ChunkParser p(engine::util::BytesPool{}, 4 << 20);
  EXPECT_TRUE(p.Feed(in, [](Message&&) {}));
}

TEST(Handshake, SimpleClientGetsItsC1Echoed) {
  auto hello = ClientHello();
  EXPECT_FALSE(HasClientDigest(std::span<const uint8_t>(hello).subspan(1)));
  auto s = ServerHandshake(hello);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 1 + 2 * kHandshakeSize);
  EXPECT_EQ((*s)[0], 3);
  // The answer is a version byte, S1, then S2, so S2 begins at 1 + kHandshakeSize.
  EXPECT_TRUE(std::equal(hello.begin() + 1, hello.end(), s->begin() + 1 + kHandshakeSize));
  hello[0] = 6;
  EXPECT_FALSE(ServerHandshake(hello)) << "encrypted handshakes are not offered";
}

// HMAC-SHA256, whose result is always 32 bytes, so the buffer is sized beforehand. A result can
// serve as the key of a further call, as the S2 check does.
std::vector<uint8_t> Hmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

// A client digest the way Flash players write it (layout with the offset at byte 8): the
// answer carries a server digest and an S2 signed for the client's digest.
TEST(Handshake, DigestClientGetsASignedAnswer) {
  const std::string player = "Genuine Adobe Flash Player 001";
  const std::string server = "Genuine Adobe Flash Media Server 001";
  const std::vector<uint8_t> tail{0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                                  0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                  0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};
  std::vector<uint8_t> c0c1(1 + kHandshakeSize);
  c0c1[0] = 3;
  for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = uint8_t(i * 31);
  uint8_t* c1 = c0c1.data() + 1;
  c1[4] = 9, c1[5] = 0, c1[6] = 124, c1[7] = 2;
  // The four bytes at 8 to 11 give the digest's place: 23 + 54 + 85 + 116 = 278, plus 12 to step
  // past them, is 290. The remainder keeps the place at 739 or below, so the 32 bytes always fit.
  size_t pos = (size_t(c1[8]) + c1[9] + c1[10] + c1[11]) % 728 + 12;
  // The digest cannot cover itself, so it is computed over C1 with those 32 bytes left out.
  std::vector<uint8_t> rest(c1, c1 + pos);
  rest.insert(rest.end(), c1 + pos + 32, c1 + kHandshakeSize);
  auto digest = Hmac(std::vector<uint8_t>(player.begin(), player.end()), rest);
  std::copy(digest.begin(), digest.end(), c1 + pos);
  ASSERT_TRUE(HasClientDigest(std::span<const uint8_t>(c1, kHandshakeSize)));

  auto s = ServerHandshake(c0c1);
  ASSERT_TRUE(s);
  const uint8_t* s1 = s->data() + 1;
  const uint8_t* s2 = s1 + kHandshakeSize;
  EXPECT_GE(s1[5], 3) << "a server version, so clients check the digest";
  // The server chooses its own offset bytes, so the place is worked out anew from S1.
  size_t spos = (size_t(s1[8]) + s1[9] + s1[10] + s1[11]) % 728 + 12;
  std::vector<uint8_t> srest(s1, s1 + spos);
  srest.insert(srest.end(), s1 + spos + 32, s1 + kHandshakeSize);
  EXPECT_EQ(Hmac(std::vector<uint8_t>(server.begin(), server.end()), srest), std::vector<uint8_t>(s1 + spos, s1 + spos + 32));
  std::vector<uint8_t> full(server.begin(), server.end());
  full.insert(full.end(), tail.begin(), tail.end());
  // S2 is signed in two steps: the long server key over the client's digest gives a key for this
  // connection, and that key signs all of S2 but its last 32 bytes, where the signature sits.
  auto key = Hmac(full, digest);
  EXPECT_EQ(Hmac(key, std::vector<uint8_t>(s2, s2 + kHandshakeSize - 32)),
            std::vector<uint8_t>(s2 + kHandshakeSize - 32, s2 + kHandshakeSize));
}

TEST(URLs, PartsOfPushAndPullTargets) {
  auto u = ParseURL("rtmp://127.0.0.1:1936/live/cam1?token=x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, "1936");
  EXPECT_EQ(u->app, "live");
  EXPECT_EQ(u->name, "cam1?token=x");
  EXPECT_EQ(u->tcUrl, "rtmp://127.0.0.1:1936/live");
  auto d = ParseURL("rtmp://example.test/app/a/b");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, "1935");
  // Only the first path segment is the app; later slashes stay in the name.
  EXPECT_EQ(d->name, "a/b");
  // In turn: another scheme, no stream name, an empty name, an empty host.
  for (auto bad : {"http://h/a/b", "rtmp://h/a", "rtmp://h/a/", "rtmp:///a/b"}) EXPECT_FALSE(ParseURL(bad)) << bad;
  // The slashes on both sides of the join become one, and the query is kept.
  EXPECT_EQ(StreamPathOf("live/", "/cam?x=1"), "live/cam?x=1");
}

}  // namespace
