/*
 * Turns a tree of Config nodes into the JSON schema that a Formily form is drawn from. GetFormily
 * walks the top-level children and Schema picks the shape of each: a group becomes a card filled
 * by Children, which calls Schema again, and a leaf becomes an input chosen by its kind. Nodes
 * whose description starts with the deprecation mark are left out at every level.
 */
#include "engine/config/codec.h"
#include "engine/config/codec_json.h"
#include "engine/config/config.h"
#include "engine/log/log.h"

namespace engine::config {

namespace {
using Json = nlohmann::ordered_json;

bool Deprecated(const Config& c) { return c.tag.desc.starts_with("废弃"); }

Json TextInput() { return Json{{"type", "string"}, {"x-decorator", "FormItem"}, {"x-component", "Input"}}; }

Json Column(int index, Json props, std::string_view name, Json content) {
  return Json{{"type", "void"},
              {"x-component", "ArrayTable.Column"},
              {"x-component-props", std::move(props)},
              {"properties", Json{{std::string(name), std::move(content)}}},
              {"x-index", index}};
}

// A map is shown as a table with one row per entry. The tag supplies the column titles: with key
// "streamPath" and value "url", the columns read streamPath, url and 操作.
Json MapProperty(const Config& c, int index) {
  Json items{{"type", "object"},
             {"properties",
              Json{{"c1", Column(0, Json{{"title", std::string(c.tag.key)}, {"width", 300}}, "mkey", TextInput())},
                   {"c2", Column(1, Json{{"title", std::string(c.tag.value)}}, "mvalue", TextInput())},
                   {"operator", Column(2, Json{{"title", "操作"}}, "remove",
                                       Json{{"type", "void"}, {"x-component", "ArrayTable.Remove"}})}}}};
  Json def = Json::array();
  Value v = c.GetValue();
  if (v.IsMap()) {
    for (auto& [k, e] : v.AsMap()) def.push_back(Json{{"Key", k}, {"Value", e.Text()}});
  }
  Json p{{"type", "array"}, {"title", c.name}, {"items", std::move(items)}};
  p["properties"] = Json{{"addition", Json{{"type", "void"}, {"title", "添加"}, {"x-component", "ArrayTable.Addition"}}}};
  // An empty map, or a value that is not a map, gets no default key.
  if (!def.empty()) p["default"] = std::move(def);
  p["x-component"] = "ArrayTable";
  p["x-index"] = index;
  return p;
}

Json LeafProperty(const Config& c, int index) {
  if (c.Ptr && c.Ptr->Kind() == LeafKind::Map) return MapProperty(c, index);
  Value v = c.ShownValue();
  std::string type, component;
  Json componentProps = Json::object();
  Json decoratorProps = Json::object();
  decoratorProps["tooltip"] = std::string(c.tag.desc);
  Json def = ToJsonValue(v);
  switch (c.Ptr ? c.Ptr->Kind() : LeafKind::Other) {
    case LeafKind::Regexp:
    case LeafKind::Duration:
      type = "string";
      component = "Input";
      componentProps["placeholder"] = v.Text();
      // Replaces the typed JSON with the text form, so that the default fits the type "string".
      def = v.Text();
      decoratorProps["addonAfter"] =
          c.Ptr->Kind() == LeafKind::Regexp ? "正则表达式" : "时间,单位：s,m,h,d，例如：100ms, 10s, 4m, 1h";
      break;
    case LeafKind::Bool:
      type = "boolean";
      component = "Switch";
      break;
    case LeafKind::Int:
    case LeafKind::Uint:
    case LeafKind::Float:
      type = "number";
      component = "InputNumber";
      componentProps["placeholder"] = v.Text();
      break;
    case LeafKind::List:
      type = "array";
      component = "Input";
      // Copied, not moved, because def is still needed for the default below.
      componentProps["placeholder"] = def;
      decoratorProps["addonAfter"] = "数组，每个元素用逗号分隔";
      break;
    case LeafKind::String:
      type = "string";
      component = "Input";
      componentProps["placeholder"] = v.Text();
      break;
    default: break;
  }
  Json p{{"type", type}, {"title", c.name}};
  // The first source that is set wins: a field set both in the environment and in the file reports
  // the environment. With none set there is no description.
  const char* desc = c.Modify ? "已动态修改"
                     : c.Env  ? "使用环境变量中的值"
                     : c.File ? "使用配置文件中的值"
                     : c.Global ? "已使用全局配置中的值"
                                : nullptr;
  if (desc) p["description"] = desc;
  if (!c.Enum.empty()) {
    Json e = Json::array();
    for (auto& item : c.Enum) e.push_back(Json{{"label", item.label}, {"value", ToJsonValue(item.value)}});
    p["enum"] = std::move(e);
    // Only the component changes: an Int leaf with choices keeps type "number" and its placeholder
    // but is drawn as radio buttons instead of InputNumber.
    component = "Radio.Group";
  }
  if (!def.is_null()) p["default"] = std::move(def);
  p["x-decorator"] = "FormItem";
  p["x-decorator-props"] = std::move(decoratorProps);
  p["x-component"] = component;
  if (!componentProps.empty()) p["x-component-props"] = std::move(componentProps);
  p["x-index"] = index;
  return p;
}

// Declared ahead because Schema and Children call each other.
Json Children(const Config& c);

Json Schema(const Config& c, int index) {
  if (!c.IsGroup()) return LeafProperty(c, index);
  Json card{{"type", "void"}, {"x-component", "Card"}, {"x-component-props", Json{{"title", c.name}}}};
  Json props = Children(c);
  if (!props.empty()) card["properties"] = std::move(props);
  card["x-index"] = index;
  return card;
}

Json Children(const Config& c) {
  Json out = Json::object();
  for (std::size_t i = 0; i < c.props.size(); ++i) {
    const Config& child = *c.props[i];
    if (Deprecated(child)) continue;
    // The index is the position among all children, skipped ones included: with the second of
    // three deprecated, the others get 0 and 2.
    out[child.name] = Schema(child, int(i));
  }
  return out;
}
}  // namespace

std::string Config::GetFormily() const {
  Json layout{{"type", "void"},
              {"x-component", "FormLayout"},
              {"x-component-props", Json{{"labelCol", 4}, {"wrapperCol", 20}}}};
  Json props = Json::object();
  // An exception ends the walk but not the form: children finished before it stay in props, while
  // the one that threw and those after it are missing.
  try {
    // The local props hides the member, hence this->.
    for (std::size_t i = 0; i < this->props.size(); ++i) {
      const Config& child = *this->props[i];
      if (Deprecated(child)) continue;
      props[child.name] = Schema(child, int(i));
    }
  } catch (const std::exception& e) {
    log::LocaleLogger().Error("formily", {log::Str("error", e.what())});
  }
  if (!props.empty()) layout["properties"] = std::move(props);
  layout["x-index"] = 0;
  Json root{{"type", "object"}, {"properties", Json{{"layout", std::move(layout)}}}};
  // Text that is not valid UTF-8 is written with replacement characters; the default strict
  // handler would throw here, outside the try block.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Config::MarshalJSON() const { return ToJson(ShownValue()); }

}  // namespace engine::config
