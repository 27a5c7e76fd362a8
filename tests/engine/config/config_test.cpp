/*
 * Checks how layered settings reach a plain record and come back out as YAML, JSON and a form
 * schema. A record lists its fields in visit; Defaults fills it from the option texts,
 * Config::Parse ties a tree to it, and the later sources change the record through that tree. The
 * record therefore has to outlive its tree. Where several sources are used, the tests apply them
 * in the order engine link, built-in YAML, file, modification. Further tests cover the parts
 * beneath: durations, leaf conversion, stream lookups and the two text readers.
 */
#include "engine/config/codec.h"
#include "engine/config/config.h"
#include "engine/config/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace engine::config;
using namespace std::chrono_literals;

namespace {
// A plugin-like record: a merged group and two leaves of its own.
struct Sample {
  // The type is spelled with its namespace because the member has the same name; a plain Publish
  // would change meaning inside the class, which compilers may reject.
  engine::config::Publish Publish;
  std::string Name;
  int Port = 0;
  template <class V>
  void visit(V& v) {
    // The visitor gets a name, a reference to the field and its options. Publish is a group and
    // has none. Defaults are text whatever the field's type, so 5060 has to be converted to an
    // int. The tests look these names up in lower case.
    v("Publish", Publish);
    v("Name", Name, {.def = "cam", .desc = "名称"});
    v("Port", Port, {.def = "5060", .desc = "端口"});
  }
};

Value Yaml(const char* text) {
  auto v = ParseYaml(text);
  // A helper that returns a value can't use ASSERT, so a bad text is recorded as a failure and the
  // test goes on with an empty Value.
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Sets environment variables for one scope. They belong to the whole process, so any left behind
// would change the results of later tests or table rows.
struct Env {
  std::vector<std::string> names;
  void Set(const std::string& k, const std::string& v) {
    setenv(k.c_str(), v.c_str(), 1);
    names.push_back(k);
  }
  // Variables are removed, not put back to an earlier value, so only names the tests own should be
  // set here.
  ~Env() {
    for (auto& n : names) unsetenv(n.c_str());
  }
};
}  // namespace

TEST(DurationTest, ParsesGoSyntaxAndLeafRulesNeedAUnit) {
  // Units may be chained and fractions are allowed: 1m30s is 90 s and 1.5h is 5400 s. Only 0 may
  // stand without a unit, and there is no unit for days.
  struct Case {
    const char* in;
    bool ok;
    Duration want;
  } cases[] = {{"10s", true, 10s},      {"500ms", true, 500ms}, {"1m30s", true, 90s}, {"1.5h", true, 5400s},
               {"-2s", true, -2s},      {"0", true, 0s},        {"1µs", true, 1us},   {"10", false, {}},
               {"10d", false, {}},      {"s", false, {}},       {"", false, {}},      {"1.s", true, 1s}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_EQ(d.ok(), c.ok);
    // On failure there is no value to look at, so want is read only in the rows that succeed.
    if (c.ok) {
      EXPECT_EQ(*d, c.want);
    }
  }
  // A leaf takes 0 and empty as zero, text with a unit, and nothing unitless.
  EXPECT_EQ(Convert(LeafKind::Duration, Value(int64_t(0)))->AsDuration(), 0s);
  EXPECT_EQ(Convert(LeafKind::Duration, Value(""))->AsDuration(), 0s);
  EXPECT_EQ(Convert(LeafKind::Duration, Value("4m"))->AsDuration(), 240s);
  EXPECT_FALSE(Convert(LeafKind::Duration, Value(int64_t(10))).ok());
  EXPECT_FALSE(Convert(LeafKind::Duration, Value("10")).ok());
}

TEST(ConvertTest, TextAndNativeValuesFillEveryKind) {
  // Input that can't be read as the kind is no error here: it becomes the zero value, as with
  // maybe, x and -1 for an unsigned field. A list turns its elements into text, so 1 becomes "1",
  // but a single text is not split at commas and gives an empty list.
  struct Case {
    const char* name;
    LeafKind kind;
    Value in;
    Value want;
  } cases[] = {
      {"env no", LeafKind::Bool, Value("no"), Value(false)},
      {"env On", LeafKind::Bool, Value("On"), Value(true)},
      {"env true", LeafKind::Bool, Value("true"), Value(true)},
      {"garbage bool", LeafKind::Bool, Value("maybe"), Value(false)},
      {"env int", LeafKind::Int, Value("42"), Value(int64_t(42))},
      {"float int", LeafKind::Int, Value(3.0), Value(int64_t(3))},
      {"bad int", LeafKind::Int, Value("x"), Value(int64_t(0))},
      {"negative uint", LeafKind::Uint, Value(int64_t(-1)), Value(uint64_t(0))},
      {"number text", LeafKind::String, Value(int64_t(10)), Value("10")},
      {"list", LeafKind::List, Value(Value::List{Value("a"), Value(int64_t(1))}), Value(Value::List{Value("a"), Value("1")})},
      {"scalar list", LeafKind::List, Value("a,b"), Value(Value::List{})},
      {"map", LeafKind::Map, Value(Value::Map{{"live/a", Value("rtmp://x")}}), Value(Value::Map{{"live/a", Value("rtmp://x")}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Convert(c.kind, c.in);
    // Success is expected in all rows, the unreadable ones included; durations are the kind that
    // can fail, as tested above.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConfigTest, PrecedenceOverTheSixSources) {
  // Each row sets some sources of plugin publish.pubaudio (default true) and names the winner.
  struct Case {
    const char* name;
    const char* env;       // TEST_PUBLISH_PUBAUDIO
    const char* global;    // engine file section
    const char* defYaml;   // plugin built-in YAML
    const char* userFile;  // plugin file section
    const char* modify;    // modification map
    bool want;
    const char* source;  // form description of the winning source
  } cases[] = {
      {"tag default, group linked to the engine", nullptr, nullptr, nullptr, nullptr, nullptr, true,
       "已使用全局配置中的值"},
      {"global feeds merged group", nullptr, "publish: {pubaudio: false}", nullptr, nullptr, nullptr, false,
       "已使用全局配置中的值"},
      {"default yaml beats global", nullptr, "publish: {pubaudio: false}", "publish: {pubaudio: true}", nullptr,
       nullptr, true, "已使用全局配置中的值"},
      {"file beats default yaml", nullptr, nullptr, "publish: {pubaudio: true}", "publish: {pubaudio: false}",
       nullptr, false, "使用配置文件中的值"},
      {"env beats file and global", "no", "publish: {pubaudio: true}", nullptr, "publish: {pubaudio: true}",
       nullptr, false, "使用环境变量中的值"},
      {"modify beats env", "no", nullptr, nullptr, nullptr, "publish: {pubaudio: true}", true, "已动态修改"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // A null pointer in a row means that the source is left out. The variable is set before the
    // trees are parsed and is removed when env goes out of scope at the end of the row.
    if (c.env) env.Set("TEST_PUBLISH_PUBAUDIO", c.env);
    Engine eng = Defaults<Engine>();
    Config etree;
    // The engine uses another prefix than the plugin, so TEST_PUBLISH_PUBAUDIO can reach only the
    // plugin's leaf and not the engine's.
    etree.Parse(eng, {"GLOBALTEST"});
    if (c.global) etree.ParseUserFile(Yaml(c.global));
    Sample rec = Defaults<Sample>();
    Config tree;
    tree.Parse(rec, {"TEST"});
    // The engine tree reads its section first, so the node linked here already holds the global
    // value. The link is a pointer, and etree is declared before tree so that it outlives it.
    tree.Get("publish").ParseGlobal(&etree.Get("publish"));
    // Built-in YAML is applied after the global link and wins over it, yet the form still
    // describes such a leaf as taking the engine's value.
    if (c.defYaml) tree.ParseDefaultYaml(Yaml(c.defYaml));
    if (c.userFile) tree.ParseUserFile(Yaml(c.userFile));
    Value mod = c.modify ? Yaml(c.modify) : Value();
    if (c.modify) tree.ParseModifyFile(mod);
    // The record is read directly: the tree writes the winning value into it, with no further call
    // needed.
    EXPECT_EQ(rec.Publish.PubAudio, c.want);
    // GetFormily returns text. The fields sit under a layout node, and each group adds its own
    // properties level.
    auto schema = nlohmann::json::parse(tree.GetFormily());
    auto leaf = schema["properties"]["layout"]["properties"]["publish"]["properties"]["pubaudio"];
    if (c.source) {
      EXPECT_EQ(leaf["description"], c.source);
    } else {
      EXPECT_FALSE(leaf.contains("description"));
    }
  }
}

TEST(ConfigTest, EnvironmentSurvivesTheFileAndGlobalButNotAModification) {
  Env env;
  // The name is the prefix followed by the path of the leaf in upper case, joined by underscores.
  env.Set("GLOBALX_SUBSCRIBE_WAITTIMEOUT", "20s");
  Engine eng = Defaults<Engine>();
  Config tree;
  tree.Parse(eng, {"GLOBALX"});
  tree.ParseUserFile(Yaml("subscribe: {waittimeout: 5s}"));
  // The file is read after the environment but doesn't replace it, so precedence depends on the
  // kind of source and not on which came last.
  EXPECT_EQ(eng.Subscribe.WaitTimeout, 20s);
  Value mod = Yaml("subscribe: {waittimeout: 3s}");
  tree.ParseModifyFile(mod);
  // A modification ranks above the environment: 3s replaces 20s.
  EXPECT_EQ(eng.Subscribe.WaitTimeout, 3s);
}

TEST(ConfigTest, ModificationsEqualToTheUnmodifiedValueArePruned) {
  Sample rec = Defaults<Sample>();
  Config tree;
  tree.Parse(rec);
  // The file moves the unmodified port from 5060 to 6000, and later modifications are compared
  // with that value, not with the default.
  tree.ParseUserFile(Yaml("port: 6000"));
  // Only the port differs from what the record would hold anyway: cam is the default name, and
  // pubvideo is already true.
  Value first = Yaml("port: 7000\nname: cam\nunknown: 1\npublish: {pubvideo: true}");
  tree.ParseModifyFile(first);
  EXPECT_EQ(rec.Port, 7000);
  // name and publish change nothing and go; the unknown key stays for the file.
  EXPECT_EQ(ToYaml(*tree.Modify), "port: 7000\nunknown: 1\n");
  // Modifications merge: undoing every one (null for the unknown key) clears them.
  Value undo = Yaml("port: 6000\nunknown: ~");
  // 6000 equals the value from the file, so the entry goes and the leaf no longer counts as
  // modified. The ~ is YAML's null, which is the way to drop a key the tree doesn't know and so
  // can't compare.
  tree.ParseModifyFile(undo);
  EXPECT_EQ(rec.Port, 6000);
  EXPECT_FALSE(tree.Get("port").Modify.has_value());
  EXPECT_FALSE(tree.Modify.has_value()) << "an emptied map clears the modification, so saving deletes the file";
}

// Each modification adds to the saved ones (the form shows them all), nested groups included.
TEST(ConfigTest, ModificationsMergeIntoTheSavedOnes) {
  Sample rec = Defaults<Sample>();
  Config tree;
  tree.Parse(rec);
  Value first = Yaml("port: 7000\npublish: {pubaudio: false}");
  tree.ParseModifyFile(first);
  // The key is written Name here and saved as name, so case doesn't matter on input. The publish
  // group holds a different leaf than the first modification; merging whole groups by replacement
  // would lose pubaudio.
  Value second = Yaml("Name: other\npublish: {pubvideo: false}");
  tree.ParseModifyFile(second);
  EXPECT_EQ(rec.Port, 7000);
  EXPECT_EQ(rec.Name, "other");
  // Keys come out sorted and groups are indented by four spaces, so the saved text doesn't depend
  // on the order of the changes.
  EXPECT_EQ(ToYaml(*tree.Modify), "name: other\nport: 7000\npublish:\n    pubaudio: false\n    pubvideo: false\n");
}

TEST(ConfigTest, GetMapAndJsonMaskSecrets) {
  Engine eng = Defaults<Engine>();
  Config tree;
  tree.Parse(eng);
  Value mod = Yaml("http: {password: s3cret, username: admin}");
  tree.ParseModifyFile(mod);
  auto j = nlohmann::json::parse(tree.MarshalJSON());
  // The JSON form hides the password but leaves the user name readable. Durations are given as
  // text with a unit, so they can be sent back in the same form.
  EXPECT_EQ(j["http"]["password"], "******");
  EXPECT_EQ(j["http"]["username"], "admin");
  EXPECT_EQ(j["publish"]["publishtimeout"], "10s");
  // tree.Modify holds the real password, so the mask is applied to what is shown. The quotes are
  // needed because a leading asterisk means an alias in YAML.
  EXPECT_EQ(ToYaml(tree.MaskSecrets(*tree.Modify)), "http:\n    password: \"******\"\n    username: admin\n");
  // The mask sent back keeps the real password.
  Value back = Yaml("http: {password: '******', username: root}");
  // This has to come before ParseModifyFile: it swaps the mask for the current password, and
  // without it the asterisks would be stored as the new one.
  tree.RestoreMasked(back);
  tree.ParseModifyFile(back);
  EXPECT_EQ(eng.HTTP.Password, "s3cret");
  EXPECT_EQ(eng.HTTP.UserName, "root");
  // GetMap returns the real password, unlike MarshalJSON, so its result is not meant for display
  // as it is.
  EXPECT_EQ(tree.GetMap()->AsMap().at("http").AsMap().at("password").AsString(), "s3cret");
}

TEST(ConfigDeathTest, BareNumberForADurationEndsTheProcess) {
  // The block runs in a child process, so ending it with code 1 doesn't stop the test run. The
  // pattern is matched against the child's error output, which has to name both the key and the
  // rejected value.
  EXPECT_EXIT(
      {
        Sample rec = Defaults<Sample>();
        Config tree;
        tree.Parse(rec);
        tree.ParseUserFile(Yaml("publish: {publishtimeout: 10}"));
      },
      testing::ExitedWithCode(1), "publishtimeout 无效的时间值: 10 请添加单位");
}

TEST(ConfigTest, ValidateReportsWhatWouldEndTheProcess) {
  Sample rec = Defaults<Sample>();
  Config tree;
  tree.Parse(rec);
  // Validate returns an error for the same input that makes ParseUserFile exit, so a caller can
  // test a text before applying it. The message names the key to correct.
  EXPECT_TRUE(tree.Validate(Yaml("publish: {publishtimeout: 10s}")).ok());
  auto e = tree.Validate(Yaml("publish: {publishtimeout: 10}"));
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.text().find("publishtimeout"), std::string::npos);
}

namespace {
// Has one field for each form control checked below: switch, text with a unit, radio group, hidden
// field and table.
struct Small {
  bool On = false;
  Duration Wait{};
  int Mode = 0;
  std::string Old;
  std::map<std::string, std::string> Routes;
  template <class V>
  void visit(V& v) {
    v("On", On, {.def = "true", .desc = "开关"});
    v("Wait", Wait, {.def = "10s", .desc = "等待"});
    // The enums text is a list of value:label pairs; 0:甲 becomes an option with label 甲 and the
    // number 0.
    v("Mode", Mode, {.desc = "模式", .enums = "0:甲,1:乙"});
    // Nothing but the description, which begins with the word for deprecated, tells this field
    // from an ordinary one.
    v("Old", Old, {.desc = "废弃的字段"});
    // key and value are the titles of the two table columns, not names of map entries.
    v("Routes", Routes, {.desc = "路由", .key = "streamPath", .value = "url"});
  }
};
}  // namespace

TEST(ConfigTest, FormSchemaOfASmallRecord) {
  Small rec = Defaults<Small>();
  // Set before Parse, so that the map's content shows up as the table's default rows.
  rec.Routes["live/a"] = "rtmp://h/a";
  Config tree;
  tree.Parse(rec);
  auto got = nlohmann::json::parse(tree.GetFormily());
  auto input = nlohmann::json{{"type", "string"}, {"x-decorator", "FormItem"}, {"x-component", "Input"}};
  // The whole schema is compared, so an added or missing property fails too. x-index follows the
  // order in visit, hidden fields included: mode has 2 and routes 4, because old uses up 3. Mode
  // has no default of its own and shows the zero value.
  auto want = nlohmann::json::parse(R"({
    "type": "object",
    "properties": {"layout": {
      "type": "void", "x-component": "FormLayout", "x-component-props": {"labelCol": 4, "wrapperCol": 20},
      "x-index": 0,
      "properties": {
        "on": {"type": "boolean", "title": "on", "default": true, "x-decorator": "FormItem",
               "x-decorator-props": {"tooltip": "开关"}, "x-component": "Switch", "x-index": 0},
        "wait": {"type": "string", "title": "wait", "default": "10s", "x-decorator": "FormItem",
                 "x-decorator-props": {"tooltip": "等待", "addonAfter": "时间,单位：s,m,h,d，例如：100ms, 10s, 4m, 1h"},
                 "x-component": "Input", "x-component-props": {"placeholder": "10s"}, "x-index": 1},
        "mode": {"type": "number", "title": "mode", "default": 0, "x-decorator": "FormItem",
                 "enum": [{"label": "甲", "value": 0}, {"label": "乙", "value": 1}],
                 "x-decorator-props": {"tooltip": "模式"}, "x-component": "Radio.Group",
                 "x-component-props": {"placeholder": "0"}, "x-index": 2},
        "routes": {"type": "array", "title": "routes", "x-component": "ArrayTable", "x-index": 4,
                   "default": [{"Key": "live/a", "Value": "rtmp://h/a"}],
                   "properties": {"addition": {"type": "void", "title": "添加", "x-component": "ArrayTable.Addition"}},
                   "items": {"type": "object", "properties": {
                     "c1": {"type": "void", "x-component": "ArrayTable.Column", "x-index": 0,
                            "x-component-props": {"title": "streamPath", "width": 300}, "properties": {"mkey": null}},
                     "c2": {"type": "void", "x-component": "ArrayTable.Column", "x-index": 1,
                            "x-component-props": {"title": "url"}, "properties": {"mvalue": null}},
                     "operator": {"type": "void", "x-component": "ArrayTable.Column", "x-index": 2,
                                  "x-component-props": {"title": "操作"},
                                  "properties": {"remove": {"type": "void", "x-component": "ArrayTable.Remove"}}}}}}
      }}}})");
  // cols refers into want, so the two assignments fill in the null entries left in the text above
  // with the same input control.
  auto& cols = want["properties"]["layout"]["properties"]["routes"]["items"]["properties"];
  cols["c1"]["properties"]["mkey"] = input;
  cols["c2"]["properties"]["mvalue"] = input;
  EXPECT_EQ(got, want) << got.dump(2);
  // The deprecated field is hidden from the form but still configurable.
  Value mod = Yaml("old: x");
  tree.ParseModifyFile(mod);
  EXPECT_EQ(rec.Old, "x");
}

TEST(ConfigTest, PullAndPushLookups) {
  // In a result, $1 is the first group and $0 the whole match. Patterns may match anywhere in the
  // path, and only the filled-in template is returned: cam[0-9] finds cam7 in live/cam7/hd and
  // gives x/cam7. A key equal to the path is taken as it stands even with regexp on, so live/( is
  // found although it is no valid pattern. No match gives an empty text.
  struct Case {
    const char* name;
    std::map<std::string, std::string> m;
    bool regexp;
    const char* path;
    const char* want;
  } cases[] = {
      {"exact", {{"live/cam1", "rtsp://a"}}, false, "live/cam1", "rtsp://a"},
      {"no regexp", {{"live/(.*)", "src-$1"}}, false, "live/cam1", ""},
      {"group", {{"live/(.*)", "src-$1"}}, true, "live/cam1", "src-cam1"},
      {"whole match", {{"cam[0-9]", "x/$0"}}, true, "live/cam7/hd", "x/cam7"},
      {"bad pattern skipped", {{"live/(", "bad"}}, true, "live/(", "bad"},
      {"bad pattern no match", {{"(", "bad"}}, true, "live/x", ""},
      {"empty", {}, true, "live/x", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupStreamURL(c.m, c.regexp, c.path), c.want);
  }
  Pull pull;
  pull.EnableRegexp = true;
  pull.PullOnSub["live/(.*)"] = "src-$1";
  EXPECT_EQ(pull.CheckPullOnSub("live/cam1"), "src-cam1");
  Push push;
  // The URL comes first and the stream path second, while the lookup goes by path.
  push.AddPush("rtmp://h/app", "live/a");
  EXPECT_EQ(push.CheckPush("live/a"), "rtmp://h/app");
}

TEST(CodecTest, YamlKeepsTextThatLooksLikeOtherKinds) {
  Value v(Value::Map{{"a", Value("10")}, {"b", Value(int64_t(10))}, {"c", Value("yes")}, {"d", Value("")},
                     {"e", Value(Duration(1500ms))}});
  // Text that looks like a number must be written so that it reads back as text, and the real
  // number as a number. A duration has no YAML type, so it returns as the text 1.5s and not as a
  // Duration.
  std::string text = ToYaml(v);
  auto back = ParseYaml(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->AsMap().at("a"), Value("10"));
  EXPECT_EQ(back->AsMap().at("b"), Value(int64_t(10)));
  EXPECT_EQ(back->AsMap().at("d"), Value(""));
  EXPECT_EQ(back->AsMap().at("e"), Value("1.5s"));
  EXPECT_FALSE(ParseYaml("a: [").ok());
  EXPECT_FALSE(ParseJson("{").ok());
}

// Bodies that once overflowed the stack or expanded without bound; each must come back as an error.
TEST(CodecTest, HostileBodiesAreRefusedNotExpanded) {
  // Brackets are balanced, so the text is well formed and only its depth can be the reason for
  // refusal.
  std::string deep_array = std::string(200000, '[') + std::string(200000, ']');
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += "{\"a\":";
  // The innermost 1 gives the last key a value, which keeps this text valid JSON as well.
  deep_object += "1" + std::string(100000, '}');
  std::string deep_flow_yaml = "a: " + std::string(1500, '[') + std::string(1500, ']');
  // Nine levels of ten aliases each: 10^9 leaves once expanded, under 1 KB of text.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each line defines a list of ten aliases to the line before, so the expanded size grows tenfold
  // per line while the text grows by one short line.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // No separator goes before the first alias, so the list stays valid.
    for (int k = 0; k < 10; ++k) laughs += (k ? ", " : "") + prev;
    laughs += "]\n";
  }
  // Shows that a limit on the length of the text would not stop this case; the expansion itself
  // has to be bounded.
  ASSERT_LT(laughs.size(), 1024u);
  struct Case {
    const char* name;
    bool json;
    std::string text;
  } cases[] = {
      {"json deep array", true, deep_array},
      {"json deep object", true, deep_object},
      {"yaml deep flow", false, deep_flow_yaml},
      {"yaml billion laughs", false, laughs},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = c.json ? ParseJson(c.text) : ParseYaml(c.text);
    EXPECT_FALSE(v.ok());
  }
  // What a settings body really looks like still reads, an alias used once included.
  auto ok = ParseYaml("base: &b {port: 1}\nother: *b\nlist: [[1, [2]], {x: {y: {z: 3}}}]\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->AsMap().at("other"), ok->AsMap().at("base"));
  EXPECT_TRUE(ParseJson(R"({"a":{"b":{"c":[1,[2,[3]]]}}})").ok());
}
