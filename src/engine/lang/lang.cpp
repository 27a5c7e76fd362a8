/*
 * Holds the Chinese message table of the logger and hands it out as a read-only snapshot. The YAML
 * text is parsed on the first Get or Add for "zh" and kept behind a shared pointer. Get copies
 * that pointer under a mutex, while Add fills an extended copy and swaps it in under the same
 * mutex, so a snapshot already handed out does not change.
 */
#include "engine/lang/lang.h"

#include <yaml-cpp/yaml.h>

#include <mutex>

namespace engine::lang {

namespace {
// Kept as YAML text so operators can read and extend it like the other settings files.
constexpr const char* kZh = R"(engine: 引擎
config: 配置
stream: 流
publish: 发布
subscribe: 订阅
pull: 拉流
push: 推流
action: 动作
type: 类型
enable: 启用
listenaddr: 监听地址
kick: 踢出
stop: 停止
start: 开始
install: 安装
version: 版本
name: 名称
state: 状态
initialize: 初始化
no tracks: 没有轨道
start read: 开始读取
start pull: 开始从远端拉流
stop pull: 停止拉流
restart pull: 重新拉流
pull interrupt: 拉流中断
pull publish: 拉流发布
wait publisher: 等待发布者发布
wait timeout: 等待超时
created: 已创建
create: 创建
timeout: 超时
track available: 轨道可用
track: 轨道
track timeout: 轨道超时
last writetime: 最后写入时间
track+1: 轨道+1
playblock: 阻塞式播放
play neither video nor audio: 既不播放视频也不播放音频
play before subscribe: 播放之前需要先订阅
play stop: 播放停止
suber -1: 订阅者-1
suber +1: 订阅者+1
innersuber +1: 内部订阅者+1
remains: 剩余
need sequence frame: 需要序列帧
video codecID not support: 不支持的视频编码
http handle added: HTTP处理函数已添加
http handle added to engine: HTTP处理函数已添加到引擎
plugin disabled: 插件已禁用
audio codec not support yet: 暂不支持的音频编码
attach video track: 附加视频轨道
attach audio track: 附加音频轨道
video track attached: 视频轨道已附加
audio track attached: 音频轨道已附加
data track attached: 数据轨道已附加
track back online: 轨道已恢复
first frame read: 已读取第一帧
fu have no start: rtp的FU起始包丢了
disabled by env: 被环境变量禁用
event cost too much time: 事件处理耗时过长
run timeout: 流事件处理耗时过长
cost: 耗时
jump: 跳跃
firstTs: 首个时间戳
firstSeq: 首个序号
skipSeq: 跳过序号
skipTs: 跳过时间戳
nalu type not supported: 不支持的NALU类型
create file: 创建文件
duplicate publish: 重复发布
republish: 重新发布
stream already had a publisher: 流已经有发布者了
)";

std::shared_ptr<const log::Table> Load(const char* text) {
  auto t = std::make_shared<log::Table>();
  for (const auto& kv : YAML::Load(text)) t->emplace(kv.first.as<std::string>(), kv.second.as<std::string>());
  return t;
}

struct Tables {
  std::mutex mu;
  std::shared_ptr<const log::Table> zh = Load(kZh);
};
// A function static is built once even when several threads arrive together, and the YAML is not
// parsed while only other languages are asked for.
Tables& AllTables() {
  static Tables t;
  return t;
}
}  // namespace

std::shared_ptr<const log::Table> Get(std::string_view lang) {
  if (lang != "zh") return nullptr;
  auto& t = AllTables();
  // The lock covers just the pointer copy; the caller then reads the table without it.
  std::lock_guard lk(t.mu);
  return t.zh;
}

void Add(std::string_view lang, const log::Table& entries) {
  if (lang != "zh") return;
  auto& t = AllTables();
  std::lock_guard lk(t.mu);
  // Tables are shared read-only by loggers: extend a copy.
  auto next = std::make_shared<log::Table>(*t.zh);
  for (const auto& [k, v] : entries) (*next)[k] = v;
  // Loggers that hold the previous table keep it alive through their own pointer.
  t.zh = std::move(next);
}

}  // namespace engine::lang
