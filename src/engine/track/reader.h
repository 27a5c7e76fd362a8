#pragma once
// Ring readers: how a subscriber follows a track's frame ring.
//
//   RingReader<F> r(track);               // the track is a RingWriter<F>
//   co_await r.StartRead(node);           // enter a frame (e.g. track.IDRing), waiting while it is
//                                         // being written; ErrDiscard if it left the ring
//   ... read r.Value() (views stay valid until the next read) ...
//   co_await r.ReadNext();                // leave it, enter the next one (waits on the track's
//                                         // FrameNotifier when the writer is still on it)
//   r.StopRead();                         // leave without moving (also done by the destructor)
//
// A reader never blocks the writer: if it still holds a frame the writer wants back, that frame
// leaves the ring and the reader's next read reports ErrDiscard (a subscriber then stops). TryRead
// and TryReadNext are the non-waiting forms. All waits end when the awaiting coroutine is
// cancelled (they then report ErrCanceled).
//
// AVRingReader adds what playback needs on a media track: where to start (sub modes), catching
// up with the writer by jumping to the newest key frame, pacing to real time, and the output
// time line (AbsTime, SkipTs). An FLV viewer, for instance:
//
//   AVRingReader r(video, logger);                     // counts itself in the track's readers
//   codec::FLVTag tag;                                 // 15 bytes of framing, reused
//   for (;;) {
//     if (auto err = co_await r.ReadFrame(0)) break;   // ErrDiscard: too slow, stop
//     AVFrame& f = r.Value();                          // held until the next ReadFrame
//     if (f.IFrame && r.DecConfChanged()) { r.ConfSeq = video->SequenceHeadSeq; /* send
//       video->GetSequenceHead() as a tag of type 9 */ }
//     tag.Build(9, r.AbsTime, f.AVCC.ByteLength);
//     // gather [tag.Header(), every f.AVCC buffer, tag.Trailer()] into one async_write
//   }
// Other views of the same frame: f.ForEachAnnexB(fn) (raw H.264/H.265 with parameter sets on key
// frames), f.AUList (units), f.RTP (packets: copy Packet, set your sequence number and time stamp,
// MarshalHeaderTo, then ForEachPayload), f.ADTS + f.AUList (AAC).
#include "engine/track/media.h"
#include "engine/util/context.h"

#include <boost/asio/awaitable.hpp>

namespace engine::track {

extern const util::Error ErrDiscard;  // "discard"

template <class F>
class RingReader {
 public:
  using Node = util::Ring<F>;
  enum class Try { Ok, NotYet, Discard };

  explicit RingReader(util::RingWriter<F>& ring) : ring_(&ring) {}
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;
  ~RingReader() { StopRead(); }

  Node* Ring = nullptr;  // current position
  bool locked = false;   // the current frame is held
  int Count = 0;         // frames entered

  F& Value() { return Ring->Value; }

  // These are not coroutines themselves: the first attempt is made at the call and Enter settles
  // it, so a read costs one coroutine frame, not two. Await the result at once.
  boost::asio::awaitable<util::Error> StartRead(Node* node) {
    Ring = node;
    expect_seq_ = false;
    return Enter(TryEnterHere());
  }
  boost::asio::awaitable<util::Error> Read(Node* node) {
    StopRead();
    return StartRead(node);
  }
  boost::asio::awaitable<util::Error> ReadNext() { return Enter(TryReadNext()); }
  void StopRead() {
    if (locked) {
      Ring->Value.Lock().Leave();
      locked = false;
    }
  }

  // Moves to the next frame when it is readable at once (Ok); NotYet leaves the reader positioned
  // on it, unlocked (ReadNext then waits); Discard when the position was lost.
  Try TryReadNext() {
    if (!Ring) return Try::Discard;
    if (locked) {
      if (Ring->Value.Lock().Discarded()) {
        StopRead();
        return Try::Discard;
      }
      seq_ = Ring->Value.GetSequence() + 1;
      Node* next = Ring->Next();
      StopRead();
      Ring = next;
      expect_seq_ = true;
    } else if (!expect_seq_) {
      Ring = Ring->Next();
    }
    return TryEnterHere();
  }

  // Non-waiting read: the first call enters the current position; later calls move on.
  // Returns the frame, nullptr when nothing is readable yet, or ErrDiscard.
  util::Result<F*> TryRead() {
    if (Count == 0 && !locked) {
      Try t = TryEnterHere();
      if (t == Try::Discard) return ErrDiscard;
      return t == Try::Ok ? &Ring->Value : nullptr;
    }
    Try t = TryReadNext();
    if (t == Try::Discard) return ErrDiscard;
    return t == Try::Ok ? &Ring->Value : nullptr;
  }

 protected:
  Try TryEnterHere() {
    switch (Ring->Value.Lock().TryEnter()) {
      case util::FrameLock::Enter::Discarded: return Try::Discard;
      case util::FrameLock::Enter::Writing: return Try::NotYet;
      case util::FrameLock::Enter::Ok: break;
    }
    // Following Next() from a frame that left the ring can land on a node reused elsewhere:
    // its sequence tells. Such a reader has lost its place.
    if (expect_seq_ && Ring->Value.GetSequence() != seq_) {
      Ring->Value.Lock().Leave();
      return Try::Discard;
    }
    locked = true;
    expect_seq_ = false;
    ++Count;
    return Try::Ok;
  }

  // Settles the attempt t: waits on the track's notifier while the frame is being written.
  boost::asio::awaitable<util::Error> Enter(Try t) {
    for (;; t = TryEnterHere()) {
      if (t == Try::Ok) co_return util::Error();
      if (t == Try::Discard) co_return ErrDiscard;
      Node* node = Ring;
      auto written = [node] { return !node->Value.Lock().Writing(); };
      // One wait per frame and reader: no coroutine of its own.
      auto [ec] = co_await ring_->Notifier().AsyncWait(
          written, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec && !written()) co_return util::ErrCanceled;
    }
  }

  util::RingWriter<F>* ring_;
  uint32_t seq_ = 0;
  bool expect_seq_ = false;
};

class AVRingReader : public RingReader<AVFrame> {
 public:
  enum class ReaderState { Init = 0, First = 1, Normal = 2, WaitKey = 3 };

  // Counts itself in the track's readers ("reader +1"). logger: its owner's; its lines add the
  // track's name.
  AVRingReader(std::shared_ptr<Media> track, log::Logger logger);
  // Leaves the track ("reader -1").
  ~AVRingReader();

  std::shared_ptr<Media> Track;
  int mode = 0;
  ReaderState State = ReaderState::Init;
  uint32_t FirstSeq = 0;
  Duration StartTs{0};
  Duration FirstTs{0};
  Duration SkipTs{0};
  Duration beforeJump{0};
  int ConfSeq = 0;
  SteadyClock::time_point startTime{};
  uint32_t AbsTime = 0;
  uint32_t Delay = 0;

  // Advances to the next frame to play. Sub modes: 0 real time from the latest key frame (jumps
  // to newer key frames until caught up), 1 from the latest key frame paced to real time, 2 from
  // the oldest buffered key frame, 3 from the next key frame.
  boost::asio::awaitable<util::Error> ReadFrame(int mode);
  // The current frame's PTS/DTS minus SkipTs, in 90 kHz, truncated to 32 bits.
  uint32_t GetPTS32();
  uint32_t GetDTS32();
  void ResetAbsTime();
  // The track's sequence header changed since ConfSeq.
  bool DecConfChanged() const { return ConfSeq != Track->SequenceHeadSeq.load(); }

 private:
  boost::asio::awaitable<util::Error> readFrame();
  boost::asio::awaitable<void> Sleep(Duration d);
  void AfterRead();
  // The owner's logger with the track's name, made for each line: a reader logs a few lines in
  // its life, and a layer kept per reader cost every viewer a logger per track.
  log::Logger Log() const;

  log::Logger owner_log_;
};

}  // namespace engine::track
