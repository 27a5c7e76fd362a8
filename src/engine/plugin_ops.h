#pragma once
// What a plugin does to publish, subscribe, pull and push: each operation gives the IO the
// plugin's settings (or the engine's) and then admits it.
#include "engine/plugin.h"
#include "engine/pull_push.h"

#include <memory>
#include <string>

namespace engine {

// A publisher without settings gets a copy of the plugin's Publish record (or the engine's).
void AssignPubConfig(const Plugin& p, Publisher& pub);
// A subscriber without settings gets the plugin's Subscribe record (or the engine's); one
// without ID gets the decimal number of its identity.
void AssignSubConfig(const Plugin& p, Subscriber& sub);

asio::awaitable<util::Error> Publish(Plugin& p, std::string streamPath, std::shared_ptr<Publisher> pub);
asio::awaitable<util::Error> Subscribe(Plugin& p, std::string streamPath, std::shared_ptr<Subscriber> sub);
// Subscribes only when a stream exists under the path (ErrStreamNotExist otherwise).
asio::awaitable<util::Error> SubscribeExist(Plugin& p, std::string streamPath, std::shared_ptr<Subscriber> sub);
// Subscribes, then plays on the calling task until the playback ends.
asio::awaitable<util::Error> SubscribeBlock(Plugin& p, std::string streamPath, std::shared_ptr<Subscriber> sub,
                                            PlayMode mode);

// save: 0 starts the pull; 1 starts it and records it under pullonstart; 2 only records it under
// pullonsub. The loop runs on a task of its own on ex.
util::Error Pull(Plugin& p, std::string streamPath, std::string url, std::shared_ptr<Puller> puller, int save,
                 const asio::any_io_executor& ex);
// Starts the push; with save, records it under pushlist.
util::Error Push(Plugin& p, std::string streamPath, std::string url, std::shared_ptr<Pusher> pusher, bool save,
                 const asio::any_io_executor& ex);

}  // namespace engine
