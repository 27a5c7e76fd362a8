/*
 * Builds errors as chains of shared records: Wrap puts new text in front and links the old record,
 * and Is walks those links comparing addresses, not text.
 */
#include "engine/util/error.h"

namespace engine::util {

namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

Error::Error(std::string text) : rec_(std::make_shared<Rec>(Rec{std::move(text), nullptr})) {}

Error Error::Wrap(const Error& cause, std::string_view context) {
  // Wrapping no error still yields an error, with the context as its whole text.
  if (!cause) return Error(std::string(context));
  std::string t(context);
  t += ": ";
  t += cause.text();
  return Error(std::make_shared<const Rec>(Rec{std::move(t), cause.rec_}));
}

const std::string& Error::text() const { return rec_ ? rec_->text : EmptyText(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.rec_) return !rec_;
  for (const Rec* r = rec_.get(); r; r = r->cause.get()) {
    if (r == target.rec_.get()) return true;
  }
  return false;
}

}  // namespace engine::util
