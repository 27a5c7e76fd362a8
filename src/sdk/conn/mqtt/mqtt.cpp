/*
 * Keeps one broker connection through Paho's asynchronous client and lets coroutines await its
 * actions. Outgoing work takes a listener from Track, starts the action with it, and sleeps on the
 * listener's event until Paho reports back on its own thread. Incoming messages run the other way:
 * Paho's callback calls Deliver, which picks the matching routes and posts their handlers to
 * handler_ex_. mu_ guards the routes, the pending listeners and the closed flag, and is released
 * before handlers or broker calls run.
 */
#include "sdk/conn/mqtt/mqtt.h"

#include <mqtt/async_client.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

namespace sdk::conn::mqtt {

using namespace std::chrono_literals;

// Bridges one Paho action to an awaiting task. Paho keeps a plain pointer to it, so the link
// keeps it alive until the action has completed or the client is gone.
struct Mqtt::Listener : ::mqtt::iaction_listener {
  std::shared_ptr<engine::util::Event> done = engine::util::Event::Create();
  std::mutex mu;
  Error err;

  void on_success(const ::mqtt::token&) override { done->Set(); }
  void on_failure(const ::mqtt::token& tok) override {
    {
      // The error is stored before done is set, because the awaiting task reads it as soon as it
      // wakes.
      std::lock_guard lk(mu);
      err = Error(fmt::format("MQTT error [{}]", tok.get_return_code()));
    }
    done->Set();
  }
  Error Result() {
    std::lock_guard lk(mu);
    return err;
  }
};

bool TopicMatches(const std::string& filter, const std::string& topic) {
  size_t f = 0, t = 0;
  while (f < filter.size()) {
    auto fe = filter.find('/', f);
    if (fe == std::string::npos) fe = filter.size();
    std::string_view level(filter.data() + f, fe - f);
    // "#" takes the rest of the topic, even nothing: "a/#" matches "a", because this test comes
    // before the check that the topic has run out.
    if (level == "#") return true;
    if (t > topic.size()) return false;
    auto te = topic.find('/', t);
    if (te == std::string::npos) te = topic.size();
    if (level != "+" && level != std::string_view(topic.data() + t, te - t)) return false;
    f = fe + 1;
    t = te + 1;
    // The last filter level must also end the topic: "a/+" matches "a/b" (te is 3, the topic's
    // size) but not "a/b/c" (te is 3, the size 5).
    if (fe == filter.size()) return te == topic.size();
  }
  return false;
}

Result<std::unique_ptr<Mqtt>> Mqtt::NewMqtt(const std::string& host, int port, const std::string& user,
                                            const std::string& password, std::shared_ptr<logger::Logger> log,
                                            asio::any_io_executor handler_ex) {
  std::unique_ptr<Mqtt> m(new Mqtt());
  m->log_ = std::move(log);
  m->handler_ex_ = std::move(handler_ex);
  try {
    // An empty client id lets the broker assign one, as a clean session allows.
    m->cli_ = std::make_unique<::mqtt::async_client>(fmt::format("tcp://{}:{}", host, port), "");
    auto opts = ::mqtt::connect_options_builder()
                    .clean_session(true)
                    .automatic_reconnect(true)
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .keep_alive_interval(60s)
                    .connect_timeout(20s)
                    .user_name(user)
                    .password(password)
                    .finalize();
    // The callbacks hold a plain pointer, which stays valid when the unique_ptr is moved to the
    // caller because the object itself does not move.
    Mqtt* self = m.get();
    m->cli_->set_connection_lost_handler([self](const std::string& cause) {
      self->log_->Fatal(fmt::format("消息队列连接错误,{}", cause));
    });
    m->cli_->set_message_callback([self](::mqtt::const_message_ptr msg) {
      self->Deliver(msg->get_topic(), msg->get_payload_str());
    });
    m->cli_->connect(opts)->wait();
  } catch (const ::mqtt::exception& e) {
    return Error(fmt::format("消息队列连接错误,{}", e.what()));
  }
  return m;
}

Mqtt::~Mqtt() { Close(); }

std::shared_ptr<Mqtt::Listener> Mqtt::Track() {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  // Finished listeners are swept on the next call, so the list does not grow with each message
  // sent.
  std::erase_if(pending_, [](const auto& p) { return p->done->IsSet(); });
  return pending_.emplace_back(std::make_shared<Listener>());
}

Error Mqtt::StartPublish(Listener& l, const std::string& topic, const std::string& text) {
  try {
    cli_->publish(::mqtt::make_message(topic, text, 0, false), nullptr, l);
  } catch (const ::mqtt::exception& e) {
    return Error(e.what());
  }
  return Error();
}

Error Mqtt::StartSubscribe(Listener& l, const std::string& topic) {
  try {
    cli_->subscribe(topic, 0, nullptr, l);
  } catch (const ::mqtt::exception& e) {
    return Error(e.what());
  }
  return Error();
}

asio::awaitable<Error> Mqtt::Send(std::string topic, std::string text) {
  auto l = Track();
  if (!l) co_return Error("MQTT client is closed");
  if (auto err = StartPublish(*l, topic, text)) co_return err;
  co_await l->done->Wait();
  co_return l->Result();
}

void Mqtt::Post(std::string topic, std::string text) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  try {
    cli_->publish(::mqtt::make_message(topic, text, 0, false));
  } catch (const ::mqtt::exception&) {
  }
}

asio::awaitable<Error> Mqtt::Message(std::string topic, Handler handler) {
  // The route goes in before the subscription, since the broker may send a retained message as
  // soon as it accepts the filter.
  AddRoute(topic, std::move(handler));
  auto l = Track();
  if (!l) co_return Error("MQTT client is closed");
  if (auto err = StartSubscribe(*l, topic)) co_return err;
  co_await l->done->Wait();
  co_return l->Result();
}

void Mqtt::AddRoute(std::string topic, Handler handler) {
  std::lock_guard lk(mu_);
  routes_.emplace_back(std::move(topic), std::move(handler));
}

void Mqtt::Deliver(const std::string& topic, const std::string& payload) {
  // Handlers are copied out so the lock is free before they are posted. With "a/+" and "a/b"
  // registered, topic "a/b" posts two calls.
  std::vector<Handler> hs;
  {
    std::lock_guard lk(mu_);
    for (auto& [filter, h] : routes_) {
      if (TopicMatches(filter, topic)) hs.push_back(h);
    }
  }
  for (auto& h : hs) {
    asio::post(handler_ex_, [this, h, topic, payload] { h(*this, topic, payload); });
  }
}

void Mqtt::Close() {
  {
    std::lock_guard lk(mu_);
    // cli_ is still null when creating the client threw in NewMqtt and the destructor gets here.
    if (closed_ || !cli_) return;
    closed_ = true;
  }
  try {
    cli_->set_connection_lost_handler(nullptr);
    if (cli_->is_connected()) cli_->disconnect(250ms)->wait();
  } catch (const ::mqtt::exception&) {
  }
}

}  // namespace sdk::conn::mqtt
