#pragma once
// Data tracks: a ring of 10 frames carrying arbitrary values (relayed PS packets, voice from a
// viewer). Push may come from several tasks when the track was made with a lock; Play reads from
// the oldest frame still in the ring onward.
#include "engine/track/base.h"
#include "engine/track/reader.h"
#include "engine/util/context.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace engine::track {

template <class T>
class Data : public Base<common::DataFrame<T>, common::Track> {
 public:
  using Frame = common::DataFrame<T>;
  using Node = util::Ring<Frame>;

  explicit Data(std::string name, bool with_lock = false) {
    this->Name = std::move(name);
    if (with_lock) lock_.emplace();
    Init(10);
  }
  common::TrackKind Kind() const override { return common::TrackKind::Data; }

  void Init(int n) {
    util::RingWriter<Frame>::Init(n);
    first_ = this->Current();
  }

  void Push(T value) {
    std::unique_lock<std::mutex> lk;
    if (lock_) lk = std::unique_lock<std::mutex>(*lock_);
    Frame& f = this->Current()->Value;
    if (this->Logger.Enabled(log::Level::Trace)) this->Logger.Trace("push data", {log::Uint("sequence", f.Sequence)});
    f.Data = std::move(value);
    this->MarkWritten();
    this->ComputeBPS(0);
    this->Step();
    written_.fetch_add(1, std::memory_order_release);
    AfterStep(this->Current()->Value);
  }

  // Reads every frame from the oldest one still in the ring, calling on_data until it fails,
  // the reader fails (ErrDiscard) or ctx ends; returns why it stopped.
  boost::asio::awaitable<util::Error> Play(util::Context ctx, std::function<util::Error(Frame&)> on_data) {
    this->Logger.Info("play data track");
    RingReader<Frame> r(*this);
    this->ReaderCount.fetch_add(1);
    struct Leave {
      Data* d;
      ~Leave() { d->ReaderCount.fetch_sub(1); }
    } leave{this};
    Node* start = written_.load(std::memory_order_acquire) >= uint64_t(this->Size.load()) ? this->Current()->Next() : first_;
    util::Error err = co_await r.StartRead(start);
    while (!err) {
      if (ctx.Done()) {
        err = ctx.Cause();
        break;
      }
      if (this->Logger.Enabled(log::Level::Trace)) this->Logger.Trace("read data", {log::Uint("sequence", r.Value().Sequence)});
      if ((err = on_data(r.Value()))) break;
      err = co_await r.ReadNext();
    }
    r.StopRead();
    co_return err;
  }

  void Attach(std::shared_ptr<common::IStream> stream) {
    this->Logger = stream->GetLogger().With({log::Str("track", this->Name)});
    auto self = std::static_pointer_cast<Data>(this->shared_from_this());
    stream->AddTrack(self, [self](util::Error err) {
      if (err) {
        self->Logger.Error("attach data track failed", {log::Err(err)});
      } else {
        self->Logger.Info("data track attached");
      }
    });
  }

  void SnapForJson() override {}
  std::string MarshalJSON() const override {
    return fmt::format(R"({{"Name":"{}","State":{},"BPS":{},"FPS":{},"ReaderCount":{},"Size":{}}})", this->Name,
                       int(this->GetState()), this->GetBPS(), this->GetFPS(), this->GetReaderCount(), this->GetRBSize());
  }

 protected:
  // The frame the ring reuses next (RecycleData releases its payload at once).
  virtual void AfterStep(Frame& next) { (void)next; }

 private:
  std::optional<std::mutex> lock_;
  Node* first_ = nullptr;
  // Written by the pusher, read by readers starting on other threads.
  std::atomic<uint64_t> written_{0};
};

// Data track of byte strings.
std::shared_ptr<Data<std::string>> NewDataTrack(std::string name, bool with_lock = false);

// A data track whose payloads are pooled buffers, released as soon as the ring reuses their frame.
class RecycleData : public Data<util::Buffer> {
 public:
  using Data<util::Buffer>::Data;

 protected:
  void AfterStep(Frame& next) override { next.Data = util::Buffer(); }
};

}  // namespace engine::track
