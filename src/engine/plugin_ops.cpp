/*
 * Prepares publishers, subscribers, pullers and pushers with a plugin's settings and starts them.
 * Publish and Subscribe finish the preparation before awaiting the IO's own admission, while Pull
 * and Push start a detached task and return at once. If asked to, those two also record the target
 * in the plugin's settings tree and schedule a save. The map in the settings record is read first,
 * then the tree is changed under its lock, then Save is called.
 */
#include "engine/plugin_ops.h"

#include "engine/config/settings.h"
#include "engine/engine.h"
#include "engine/stream.h"
#include "engine/stream_errors.h"
#include "engine/util/task.h"

#include <mutex>
#include <shared_mutex>

namespace engine {

void AssignPubConfig(const Plugin& p, Publisher& pub) {
  if (pub.Config) return;
  // Snapshot yields a copy, so later changes to the plugin's or engine's record don't reach this
  // publisher.
  pub.Config = config::Snapshot(p.Publish ? *p.Publish : EngineConfig().Publish).GetPublishConfig();
}

void AssignSubConfig(const Plugin& p, Subscriber& sub) {
  if (!sub.Config) sub.Config = config::Snapshot(p.Subscribe ? *p.Subscribe : EngineConfig().Subscribe);
  if (sub.ID.empty()) sub.ID = std::to_string(sub.Identity());
}

asio::awaitable<util::Error> Publish(Plugin& p, std::string streamPath, std::shared_ptr<Publisher> pub) {
  // Checked before AssignPubConfig dereferences the pointer.
  if (!pub) co_return util::Error(config::LangZh() ? "不是发布者" : "not publisher");
  AssignPubConfig(p, *pub);
  co_return co_await pub->Publish(std::move(streamPath));
}

asio::awaitable<util::Error> Subscribe(Plugin& p, std::string streamPath, std::shared_ptr<Subscriber> sub) {
  if (!sub) co_return util::Error(config::LangZh() ? "不是订阅者" : "not subscriber");
  AssignSubConfig(p, *sub);
  co_return co_await sub->Subscribe(std::move(streamPath));
}

asio::awaitable<util::Error> SubscribeExist(Plugin& p, std::string streamPath, std::shared_ptr<Subscriber> sub) {
  p.Logger.Info("subscribe exsit", {log::Str("path", streamPath)});
  // The lookup leaves out the query, while Subscribe below gets the path with it, so its arguments
  // are kept. A path that cannot be parsed counts as a stream that doesn't exist.
  auto u = ParseStreamURL(PathWithoutQuery(streamPath));
  if (!u || !AllStreams().Has(u->Path)) {
    p.Logger.Warn("stream not exist", {log::Str("path", streamPath)});
    co_return ErrStreamNotExist;
  }
  co_return co_await Subscribe(p, std::move(streamPath), std::move(sub));
}

asio::awaitable<util::Error> SubscribeBlock(Plugin& p, std::string streamPath, std::shared_ptr<Subscriber> sub,
                                            PlayMode mode) {
  // sub is copied here, not moved, because PlayBlock needs it afterwards. The result is that of
  // the subscription alone; how the playback ended isn't returned.
  auto err = co_await Subscribe(p, std::move(streamPath), sub);
  if (!err) co_await sub->PlayBlock(mode);
  co_return err;
}

namespace {
config::Value ToValue(const std::map<std::string, std::string>& m) {
  config::Value::Map out;
  for (auto& [k, v] : m) out[k] = config::Value(v);
  return config::Value(std::move(out));
}

// Applies {"pull": {key: entries}} to the plugin's tree.
void ModifyPull(Plugin& p, const char* key, const std::map<std::string, std::string>& entries) {
  // For key "pullonstart" and one entry this builds {"pull": {"pullonstart": {path: url}}}.
  config::Value mod(config::Value::Map{{"pull", config::Value(config::Value::Map{{key, ToValue(entries)}})}});
  // Pull already holds the lock of the matching map here. Code that needs both must take the map's
  // lock first and the tree lock second, or the two can deadlock.
  std::lock_guard lk(p.TreeLock());
  if (p.RawConfig) p.RawConfig->ParseModifyFile(mod);
}
}  // namespace

util::Error Pull(Plugin& p, std::string streamPath, std::string url, std::shared_ptr<Puller> puller, int save,
                 const asio::any_io_executor& ex) {
  if (!p.Pull) return ErrNoPullConfig;
  // With save 2 the puller isn't touched at all; only the settings change.
  if (save < 2) {
    p.Logger.Info("pull", {log::Str("stream", streamPath), log::Str("url", url)});
    puller->Init(streamPath, url, config::Snapshot(*p.Pull));
    AssignPubConfig(p, *puller);
    puller->SetLogger(p.Logger.With({log::Str("stream", streamPath), log::Str("url", url)}));
    // Comes last because the task may begin on ex at once and needs the settings and logger in
    // place.
    util::SpawnDetached(ex, startPull(puller, p.Context), "pull " + streamPath);
  }
  if (save == 1) {
    std::unique_lock lk(p.Pull->PullOnStartLocker.get());
    auto entries = config::Snapshot(p.Pull->PullOnStart);
    // The map keeps its other entries, and a path already in it gets the new url.
    entries[streamPath] = url;
    ModifyPull(p, "pullonstart", entries);
  } else if (save == 2) {
    std::unique_lock lk(p.Pull->PullOnSubLocker.get());
    auto entries = config::Snapshot(p.Pull->PullOnSub);
    entries[streamPath] = url;
    ModifyPull(p, "pullonsub", entries);
  }
  if (save == 1 || save == 2) {
    if (auto err = p.Save()) {
      p.Logger.Error("save faild", {log::Err(err)});
      return err;
    }
  }
  return {};
}

util::Error Push(Plugin& p, std::string streamPath, std::string url, std::shared_ptr<Pusher> pusher, bool save,
                 const asio::any_io_executor& ex) {
  p.Logger.Info("push", {log::Str("stream", streamPath), log::Str("url", url)});
  util::Error err;
  if (!p.Push) {
    err = ErrNoPushConfig;
  } else {
    pusher->Init(streamPath, url, config::Snapshot(*p.Push));
    pusher->SetLogger(p.Logger.With({log::Str("stream", streamPath), log::Str("url", url)}));
    AssignSubConfig(p, *pusher);
    util::SpawnDetached(ex, startPush(pusher, p.Context), "push " + streamPath);
    if (save) {
      // Updates the record first, since the tree below takes its list from there.
      p.Push->AddPush(url, streamPath);
      {
        std::lock_guard lk(p.TreeLock());
        if (p.RawConfig) p.RawConfig->Get("push").Get("pushlist").Modify = ToValue(config::Snapshot(p.Push->PushList));
      }
      if (auto e = p.Save()) {
        p.Logger.Error("save faild", {log::Err(e)});
        // The push is already running at this point, so an error returned from here means that
        // saving failed, not that the push did.
        err = e;
      }
    }
  }
  // Reports both a missing push configuration and a failed save.
  if (err) p.Logger.Error("push faild", {log::Err(err)});
  return err;
}

}  // namespace engine
