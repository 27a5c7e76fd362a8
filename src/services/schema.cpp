/*
 * Builds the configuration form's schema: titles, types, choices and required fields for the model
 * and device settings. Small helpers return JSON pieces, which ModelSettings, FormItem and OpItem
 * nest into larger ones, and Build joins them into the final text. SchemaText builds that text on
 * first use and hands out the same string from then on.
 */
#include "services/camera_driver.h"

namespace services {

namespace {

Json Field(const char* type, const char* title, const char* desc = nullptr) {
  Json f{{"type", type}, {"title", title}};
  // Without a description the key is absent rather than null.
  if (desc) f["description"] = desc;
  return f;
}

// Values and titles pair up by position, so {"udp", "tcp"} with {"UDP", "TCP"} shows "udp" as
// "UDP". Nothing checks the lengths: a value added to one list needs its title at the same place
// in the other.
Json Choices(Json f, std::vector<const char*> values, std::vector<const char*> titles) {
  f["enum"] = values;
  f["enum_title"] = titles;
  return f;
}

// A null title and an empty required list leave their keys out, which suits the untitled items of
// an array. Names in required must match keys in properties.
Json Object(const char* title, Json properties, std::vector<const char*> required = {}) {
  Json o{{"type", "object"}};
  if (title) o["title"] = title;
  if (!required.empty()) o["required"] = required;
  o["properties"] = std::move(properties);
  return o;
}

// The title is written unconditionally here, so it must not be null, unlike in Object.
Json Array(const char* title, Json item) { return Json{{"type", "array"}, {"title", title}, {"items", std::move(item)}}; }

// The defaults named in these descriptions are only text for the reader. SettingsOf and
// handleModels apply the real ones, such as port 5060, media port 58200 and the 5-minute interval,
// so a change there has to be repeated here.
Json ModelSettings() {
  Json password = Field("string", "设备接入密码", "不填时默认为空");
  // Added by hand because Field has no parameter for it. The key "sippassword" is also the one
  // MaskPasswords looks for, so renaming it would leave the value unmasked.
  password["fieldType"] = "password";
  return Object("模型配置",
                Json{{"enableconfig", Field("boolean", "使用该模型配置", "gb28181服务器使用该模型的配置")},
                     {"realm", Field("string", "SIP服务器域", "不填时默认为3402000000")},
                     {"serial", Field("string", "SIP服务器id", "不填时默认为34020000002000000001")},
                     {"sipip", Field("string", "SIP服务器IP", "填写服务器外网ip,即设备连接的sip服务器ip")},
                     {"sipport", Field("number", "SIP服务器端口", "不填时默认为5060")},
                     {"sippassword", password},
                     {"sipnetwork", Choices(Field("string", "SIP协议类型", "不填时默认为UDP"), {"udp", "tcp"}, {"UDP", "TCP"})},
                     {"mediaport", Field("number", "媒体服务器端口", "不填时默认为58200")},
                     {"medianetwork",
                      Choices(Field("string", "收流服务协议类型", "不填时默认为TCP"), {"tcp", "udp"}, {"TCP", "UDP"})},
                     {"interval", Field("number", "在线状态采集周期(分钟)", "不填时默认5分钟")},
                     {"network", Object("通讯监控参数",
                                        Json{{"timeout", Field("number", "通讯超时时间(s)",
                                                               "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍")}})}},
                {"sipip"});
}

// One row of a command's form, described with the same words the schema itself uses: type, enum,
// enum_title, required. The empty first format stands for the default input.
Json FormItem() {
  return Object(nullptr,
                Json{{"name", Field("string", "参数名")},
                     {"type", Choices(Field("string", "数据类型"), {"string", "number", "boolean"}, {"字符串", "数字", "布尔型"})},
                     {"format", Choices(Field("string", "表单类型"), {"", "date", "datetime", "email"},
                                        {"默认", "日期选择器", "时间选择器", "电子邮件输入框"})},
                     {"enum", Array("选择项值", Json{{"type", "string"}})},
                     {"enum_title", Array("选择项文字", Json{{"type", "string"}})},
                     {"required", Field("boolean", "是否必填")},
                     {"default", Field("string", "默认值")},
                     {"mod", Field("number", "缩放比例")},
                     {"tagValue", Object("数值定义", Json{{"minValue", Field("number", "最小值")},
                                                          {"maxValue", Field("number", "最大值")},
                                                          {"minRaw", Field("number", "原始最小值")},
                                                          {"maxRaw", Field("number", "原始最大值")}})}});
}

// One instruction of a command. Its param holds the name of a form item, which ties the
// instruction to a row described by FormItem.
Json OpItem() {
  return Object(
      nullptr,
      Json{{"action", Choices(Field("string", "云台控制动作"),
                              {"cameraUp", "cameraDown", "cameraLeft", "cameraRight", "cameraLeftUp", "cameraLeftDown",
                               "cameraRightUp", "cameraRightDown", "cameraZoomIn", "cameraZoomOut", "cameraPreset",
                               "setCameraPreset", "delCameraPreset", "cameraStop", "cameraSpeed"},
                              {"云台控制-上", "云台控制-下", "云台控制-左", "云台控制-右", "云台控制-左上", "云台控制-左下",
                               "云台控制-右上", "云台控制-右下", "云台控制-放大", "云台控制-缩小", "转到预制点", "设置预制点",
                               "删除预制点", "停止", "设置摄像头速度"})},
           {"param", Field("string", "绑定表单项", "填写表单项的名称")},
           {"continue", Field("boolean", "持续动作", "不填写时,默认为点动")},
           {"speed", Field("number", "云台速度(1-10)", "不填写时,默认为3")},
           {"value", Field("number", "预制点编号", "转到预制点时填写该项")}});
}

std::string Build() {
  Json tags = Array("数据点", Object(nullptr, Json{{"name", Field("string", "名称")}, {"id", Field("string", "标识")}}));
  Json commands = Array("命令", Object(nullptr, Json{{"name", Field("string", "名称")},
                                                     {"form", Array("表单项", FormItem())},
                                                     {"ops", Array("指令", OpItem())}}));
  // The two required ids are the ones handleModels joins into its check map; the sub-stream ids
  // may stay empty.
  Json device = Object("设备配置",
                       Json{{"sipId", Field("string", "SIP用户认证ID")},
                            {"sipChannel", Field("string", "视频通道编码ID")},
                            {"subSipId", Field("string", "子码流SIP用户认证ID")},
                            {"subSipChannel", Field("string", "子码流视频通道编码ID")},
                            {"defaultStream", Choices(Field("string", "默认码流"), {"main", "sub"}, {"主码流", "子码流"})}},
                       {"sipId", "sipChannel"});
  // Tags and commands are offered on the model only; a device has just its settings.
  Json schema{{"title", "媒体服务器"},
              {"key", "driver-kestrel"},
              {"model", Json{{"type", "object"},
                             {"properties", Json{{"settings", ModelSettings()}, {"tags", tags}, {"commands", commands}}}}},
              {"device", Json{{"type", "object"}, {"properties", Json{{"settings", device}}}}}};
  // The parentheses make this a bracketed expression rather than plain JSON, so a strict JSON
  // parser would reject the text as it stands.
  return "(" + schema.dump(2) + ")\n";
}

}  // namespace

const std::string& SchemaText() {
  // Initialisation of a local static is thread-safe, and the returned reference stays valid until
  // the program exits.
  static const std::string text = Build();
  return text;
}

}  // namespace services
