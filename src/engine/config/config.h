#pragma once
// Config: the configuration tree over one settings record. Each leaf stands for one field and
// remembers where its value came from (default, engine, built-in YAML, environment, user file,
// modification); groups stand for nested records. The tree has no lock of its own: it is built
// by the engine's start-up task and later changed only by modification maps.
#include "engine/config/field.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace engine::config {

struct EnumItem {
  std::string label;
  Value value;
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::unique_ptr<Slot> Ptr;  // leaves only
  std::optional<Value> Modify;
  std::optional<Value> Env;
  std::optional<Value> File;
  Config* Global = nullptr;
  Value Default;
  std::vector<EnumItem> Enum;
  std::string name;
  std::unordered_map<std::string, Config*> propsMap;
  std::vector<std::unique_ptr<Config>> props;
  Meta tag;

  // Builds this node over rec; prefix names the environment variables (joined by "_").
  template <Record R>
  void Parse(R& rec, std::vector<std::string> prefix = {});
  // Builds a leaf over one field.
  void ParseLeaf(std::unique_ptr<Slot> slot, const std::vector<std::string>& prefix);

  void ParseGlobal(Config* g);
  void ParseDefaultYaml(const Value& map);
  void ParseUserFile(const Value& map);
  // Applies a modification map; entries that change nothing are removed from it.
  void ParseModifyFile(Value& map);
  // Checks that every value of a modification map converts (durations need a unit); the
  // first failure as "key: reason".
  util::Error Validate(const Value& map) const;

  Config& Get(const std::string& key);
  bool Has(std::string_view key) const;
  const Config* Find(std::string_view key) const;
  bool IsGroup() const { return group_; }
  bool IsSecret() const;

  Value GetValue() const;
  std::optional<Value> GetMap() const;
  // The value the leaf has without its modification: Env, else File, else Global, else Default.
  Value ValueWithoutModify() const;

  // JSON form: a group is an object of its children, a leaf the JSON of its value. Secret
  // leaves that are set show as "******".
  std::string MarshalJSON() const;
  // The same as a value (maps of children), with secrets masked.
  Value ShownValue() const;
  // The form schema of the subtree, as JSON text.
  std::string GetFormily() const;

  // A copy of a file or modification map with secret leaves masked.
  Value MaskSecrets(const Value& map) const;
  // In a modification map, a secret leaf sent back as "******" keeps its modification (or is
  // dropped when it had none), so a masked value never overwrites the real one.
  void RestoreMasked(Value& map) const;

 private:
  friend struct TreeBuilder;
  void ParseEnum();
  // Converts for this leaf; a duration without unit ends the process.
  Value Assign(const Value& v) const;
  void SetValue(const Value& v);
  bool group_ = false;
};

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

struct TreeBuilder {
  Config& node;
  const std::vector<std::string>& prefix;

  template <class T>
  void operator()(std::string_view field, T& value, Meta meta = {}) {
    if (meta.yaml == "-") return;
    std::string key = meta.yaml.empty() ? ToLower(field) : std::string(meta.yaml.substr(0, meta.yaml.find(',')));
    Config& child = node.Get(key);
    std::vector<std::string> p = prefix;
    p.push_back(ToUpper(field));
    child.tag = meta;
    if constexpr (Record<T>) {
      child.Parse(value, std::move(p));
    } else {
      child.ParseLeaf(MakeSlot(value), p);
    }
    child.ParseEnum();
  }
};

template <Record R>
void Config::Parse(R& rec, std::vector<std::string> prefix) {
  group_ = true;
  TreeBuilder b{*this, prefix};
  rec.visit(b);
  Default = GetValue();
}

}  // namespace engine::config
