/*
 * Fills the configuration tree from its sources and writes the results through to the settings
 * record. Leaves convert incoming values with Assign and store them with SetValue, under the lock
 * that Snapshot shares. Parse must build the tree first, because the map steps only look up
 * existing nodes. ParseGlobal, ParseDefaultYaml and ParseUserFile each overwrite a field that has
 * no environment value, so the user file has to follow the global step. RestoreMasked and Validate
 * belong before ParseModifyFile, which would take a mask for a new secret and end the process on a
 * bad duration.
 */
#include "engine/config/config.h"

#include "engine/config/settings.h"
#include "engine/log/log.h"
#include "engine/util/text.h"

#include <cstdio>
#include <cstdlib>

namespace engine::config {

namespace {
constexpr std::string_view kMasked = "******";

// Keeps empty pieces: "a,,b" gives three and an empty input gives one. The views point into s,
// which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

[[noreturn]] void BadDurationExit(std::string_view key, const Value& v) {
  std::string text = v.IsString() ? v.AsString() : v.Text();
  std::string msg =
      LangZh() ? std::string(key) + " 无效的时间值: " + text + " 请添加单位（s,m,h,d），例如：100ms, 10s, 4m, 1h"
               : std::string(key) + " invalid duration value: " + text + " please add unit (s,m,h,d)，eg: 100ms, 10s, 4m, 1h";
  log::LocaleLogger().Error(msg);
  // The engine's log may have no writer; standard error is the crash log.
  std::fprintf(stderr, "%s\n", msg.c_str());
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(1);
}
}  // namespace

std::string ToLower(std::string_view s) { return util::ToLower(s); }

std::string ToUpper(std::string_view s) { return util::ToUpper(s); }

void Config::ParseLeaf(std::unique_ptr<Slot> slot, const std::vector<std::string>& prefix) {
  Ptr = std::move(slot);
  // The field's current value becomes the default, so defaults must already be in the record. This
  // comes before the environment is read, which keeps Default free of it.
  Default = Ptr->Get();
  if (prefix.empty()) return;
  std::string env;
  for (auto& p : prefix) env += (env.empty() ? "" : "_") + p;
  const char* text = std::getenv(env.c_str());
  if (text && *text) {
    Env = Assign(Value(std::string(text)));
    SetValue(*Env);
  }
}

void Config::ParseEnum() {
  if (tag.enums.empty()) return;
  for (auto piece : Split(tag.enums, ',')) {
    auto kv = Split(piece, ':');
    // A piece without exactly one colon is skipped. "0:off" gives the label "off" with the integer
    // 0 as its value.
    if (kv.size() != 2) continue;
    Enum.push_back(EnumItem{std::string(util::TrimSpace(kv[1])), ResolveScalar(std::string(util::TrimSpace(kv[0])))});
  }
}

Value Config::Assign(const Value& v) const {
  if (!Ptr) return v;
  auto r = Convert(Ptr->Kind(), v);
  if (!r) BadDurationExit(name, v);
  return *r;
}

std::shared_mutex& FieldsLock() {
  static std::shared_mutex mu;
  return mu;
}

// v must have been through Assign. The mutex is not recursive, so a caller must not already hold
// FieldsLock.
void Config::SetValue(const Value& v) {
  if (!Ptr) return;
  std::unique_lock lk(FieldsLock());
  Ptr->Set(v);
}

// Creates the node when it is missing. The key is stored as given while Has and Find lower-case
// theirs, so it has to be lower case to be found. The raw pointers in propsMap stay valid as props
// grows, since each node is allocated on its own.
Config& Config::Get(const std::string& key) {
  auto it = propsMap.find(key);
  if (it != propsMap.end()) return *it->second;
  auto c = std::make_unique<Config>();
  c->name = key;
  Config* raw = c.get();
  props.push_back(std::move(c));
  propsMap[key] = raw;
  return *raw;
}

bool Config::Has(std::string_view key) const { return propsMap.count(ToLower(key)) != 0; }

const Config* Config::Find(std::string_view key) const {
  auto it = propsMap.find(ToLower(key));
  return it == propsMap.end() ? nullptr : it->second;
}

bool Config::IsSecret() const { return !group_ && (tag.secret || name == "password" || name == "secret"); }

Value Config::GetValue() const {
  if (Ptr) return Ptr->Get();
  if (!group_) return Value();
  Value::Map m;
  for (auto& c : props) m.emplace(c->name, c->GetValue());
  return Value(std::move(m));
}

// Null leaves and empty groups are left out; nullopt means nothing remained.
std::optional<Value> Config::GetMap() const {
  Value::Map m;
  for (auto& c : props) {
    if (c->group_) {
      if (auto sub = c->GetMap()) m.emplace(c->name, std::move(*sub));
    } else {
      Value v = c->GetValue();
      if (!v.IsNull()) m.emplace(c->name, std::move(v));
    }
  }
  if (m.empty()) return std::nullopt;
  return Value(std::move(m));
}

Value Config::ValueWithoutModify() const {
  if (Env) return *Env;
  if (File) return *File;
  if (Global) return Global->GetValue();
  return Default;
}

void Config::ParseGlobal(Config* g) {
  Global = g;
  if (group_) {
    // Get adds a node to g for a child it lacks. Such a node has no Ptr, so the leaf here keeps
    // its own value.
    for (auto& c : props) c->ParseGlobal(&g->Get(c->name));
  } else if (!Env && g->Ptr) {
    SetValue(Assign(g->GetValue()));
  }
}

void Config::ParseDefaultYaml(const Value& map) {
  if (!map.IsMap()) return;
  for (auto& [k, v] : map.AsMap()) {
    auto it = propsMap.find(ToLower(k));
    if (it == propsMap.end()) continue;
    Config* c = it->second;
    if (c->group_) {
      if (!v.IsNull()) c->ParseDefaultYaml(v);
    } else {
      c->Default = c->Assign(v);
      if (!c->Env) c->SetValue(c->Default);
    }
  }
}

void Config::ParseUserFile(const Value& map) {
  if (!map.IsMap()) return;
  // The group keeps the map as written, unknown keys included, while its leaves keep converted
  // values.
  File = map;
  for (auto& [k, v] : map.AsMap()) {
    auto it = propsMap.find(ToLower(k));
    if (it == propsMap.end()) continue;
    Config* c = it->second;
    if (c->group_) {
      if (!v.IsNull()) c->ParseUserFile(v);
    } else {
      c->File = c->Assign(v);
      if (!c->Env) c->SetValue(*c->File);
    }
  }
}

// Works on two maps at once: the caller's map loses entries that change nothing, while merged
// collects everything now modified and becomes this group's Modify.
void Config::ParseModifyFile(Value& map) {
  if (!map.IsMap()) return;
  // A modification adds to the ones before it: keys it does not name keep their values.
  Value::Map merged;
  if (Modify && Modify->IsMap()) merged = Modify->AsMap();
  auto& m = map.AsMap();
  for (auto it = m.begin(); it != m.end();) {
    auto p = propsMap.find(ToLower(it->first));
    if (p == propsMap.end()) {
      // Kept for the file; null takes an earlier one away.
      if (it->second.IsNull()) {
        merged.erase(it->first);
      } else {
        merged.insert_or_assign(it->first, it->second);
      }
      ++it;
      continue;
    }
    Config* c = p->second;
    // Saved under one spelling whatever the caller's case.
    std::erase_if(merged, [&](const auto& kv) { return ToLower(kv.first) == p->first; });
    if (c->group_) {
      if (!it->second.IsNull()) {
        c->ParseModifyFile(it->second);
        // The entry was erased above, so it is put back only if the group still has modifications.
        if (c->Modify) merged.insert_or_assign(p->first, *c->Modify);
        if (it->second.IsMap() && it->second.AsMap().empty()) {
          it = m.erase(it);
          continue;
        }
      } else if (c->Modify) {
        merged.insert_or_assign(p->first, *c->Modify);
      }
      ++it;
      continue;
    }
    Value v = c->Assign(it->second);
    Value plain = c->ValueWithoutModify();
    // Setting a leaf back to its unmodified value removes the modification. With 10s in the file
    // and 20s modified, sending 10s restores the field to 10s, and the key disappears from both
    // maps.
    if (v == plain) {
      if (c->Modify) {
        c->Modify.reset();
        c->SetValue(plain);
      }
      it = m.erase(it);
      continue;
    }
    c->Modify = v;
    c->SetValue(v);
    // Saved as the caller wrote it, while Modify holds the converted form.
    merged.insert_or_assign(p->first, it->second);
    ++it;
  }
  if (merged.empty()) {
    // Unset rather than an empty map, since the parent tests Modify to decide whether to keep this
    // group.
    Modify.reset();
  } else {
    Modify = Value(std::move(merged));
  }
}

// A dry run of the conversions in ParseModifyFile that leaves the tree alone. Unknown keys pass.
util::Error Config::Validate(const Value& map) const {
  if (!map.IsMap()) return {};
  for (auto& [k, v] : map.AsMap()) {
    const Config* c = Find(k);
    if (!c) continue;
    if (c->group_) {
      if (auto e = c->Validate(v)) return util::Error::Wrap(e, k);
      continue;
    }
    if (!c->Ptr) continue;
    auto r = Convert(c->Ptr->Kind(), v);
    if (!r) {
      return util::Error(k + (LangZh() ? " 无效的时间值: " : " invalid duration value: ") + v.Text());
    }
  }
  return {};
}

Value Config::ShownValue() const {
  if (group_) {
    Value::Map m;
    for (auto& c : props) m.emplace(c->name, c->ShownValue());
    return Value(std::move(m));
  }
  Value v = GetValue();
  // An unset secret shows as it is, so it can be told from one that is set.
  if (IsSecret() && !v.IsZero()) return Value(kMasked);
  return v;
}

Value Config::MaskSecrets(const Value& map) const {
  if (!map.IsMap()) return map;
  Value out = map;
  for (auto& [k, v] : out.AsMap()) {
    const Config* c = Find(k);
    if (!c) continue;
    if (c->group_) {
      v = c->MaskSecrets(v);
    } else if (c->IsSecret() && !v.IsZero()) {
      v = Value(kMasked);
    }
  }
  return out;
}

void Config::RestoreMasked(Value& map) const {
  if (!map.IsMap()) return;
  auto& m = map.AsMap();
  for (auto it = m.begin(); it != m.end();) {
    const Config* c = Find(it->first);
    if (c && c->group_) {
      c->RestoreMasked(it->second);
    } else if (c && c->IsSecret() && it->second.IsString() && it->second.AsString() == kMasked) {
      if (c->Modify) {
        it->second = *c->Modify;
      } else {
        // With no modification to restore, dropping the entry leaves the leaf as it was.
        it = m.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace engine::config
