/*
 * Wraps RE2 patterns and turns dynamic values into text or a zero test. Text and IsZero switch on
 * kind(), which is the variant's index cast to Kind, so the enum and the variant's alternatives
 * must stay in the same order. Copies of a Regexp share one immutable compiled pattern.
 */
#include "engine/config/value.h"

#include "engine/log/log.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>

namespace engine::config {

std::string FormatDuration(Duration d) { return log::FormatDuration(d); }

util::Result<Regexp> Regexp::Compile(std::string_view source) {
  RE2::Options opt;
  opt.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(source.data(), source.size()), opt);
  if (!re->ok()) return util::Error("error parsing regexp: " + re->error());
  Regexp r;
  r.re_ = std::move(re);
  r.src_ = std::string(source);
  return r;
}

bool Regexp::Find(std::string_view s, std::vector<std::string>* groups) const {
  // A default-made Regexp matches nothing; here and on a failed match, groups keeps its old
  // content.
  if (!re_) return false;
  int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  re2::StringPiece text(s.data(), s.size());
  if (!re_->Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), n)) return false;
  if (groups) {
    groups->clear();
    // A group that took no part has null data and becomes "", so indexes hold: "(a)|(b)" on "b"
    // gives "b", "", "b".
    for (auto& g : sub) groups->emplace_back(g.data() ? std::string(g.data(), g.size()) : std::string());
  }
  return true;
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Int: return std::to_string(AsInt());
    case Kind::Uint: return std::to_string(AsUint());
    case Kind::Float: {
      double d = AsFloat();
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      if (std::isnan(d)) return ".nan";
      char buf[64];
      // Without a precision this writes the shortest text that reads back as the same double: 1.5
      // gives "1.5" and 10.0 gives "10".
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    case Kind::String: return AsString();
    case Kind::Duration: return FormatDuration(AsDuration());
    case Kind::Regexp: return AsRegexp().String();
    default: return {};
  }
}

// Negative zero counts as zero and NaN does not.
bool Value::IsZero() const {
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return !AsBool();
    case Kind::Int: return AsInt() == 0;
    case Kind::Uint: return AsUint() == 0;
    case Kind::Float: return AsFloat() == 0;
    case Kind::String: return AsString().empty();
    case Kind::Duration: return AsDuration().count() == 0;
    case Kind::Regexp: return !AsRegexp().Valid();
    case Kind::List: return AsList().empty();
    case Kind::Map: return AsMap().empty();
  }
  return false;
}

}  // namespace engine::config
