#pragma once
// Errors are values: a shared, immutable record with a text and an optional wrapped cause.
// Fixed errors (ErrStreamIsClosed, ...) are created once and compared by identity through Is(),
// which still holds after context has been wrapped around them.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace engine::util {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text);

  // "context: cause" whose Is() still finds cause.
  static Error Wrap(const Error& cause, std::string_view context);

  explicit operator bool() const { return rec_ != nullptr; }
  bool ok() const { return rec_ == nullptr; }
  // The full text, empty for no error.
  const std::string& text() const;
  // True when this error is target or wraps target (identity, like Go's errors.Is).
  bool Is(const Error& target) const;
  bool operator==(const Error& o) const { return rec_ == o.rec_; }

 private:
  struct Rec {
    std::string text;
    std::shared_ptr<const Rec> cause;
  };
  explicit Error(std::shared_ptr<const Rec> r) : rec_(std::move(r)) {}
  std::shared_ptr<const Rec> rec_;
};

// Errors every task can meet.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Either a value or an error.
template <class T>
class Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T value_or(T d) const { return ok() ? value() : std::move(d); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace engine::util
