/*
 * Fills buffers from sources that may return short reads, and adapts caller-owned memory to the
 * reader and writer interfaces.
 */
#include "engine/util/io.h"

#include <algorithm>
#include <cstring>

namespace engine::util {

const Error ErrEOF("EOF");
const Error ErrUnexpectedEOF("unexpected EOF");
const Error ErrShortWrite("short write");

Error ReadFull(Reader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = r.Read(p.subspan(got));
    if (!n.ok()) {
      // If 8 bytes are wanted, an end after 3 gives ErrUnexpectedEOF.
      if (n.error().Is(ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

Result<size_t> SpanReader::Read(std::span<uint8_t> p) {
  // An empty p succeeds with 0 even on a drained span.
  if (p.empty()) return size_t{0};
  if (data_.empty()) return ErrEOF;
  size_t n = std::min(p.size(), data_.size());
  std::memcpy(p.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Error VectorWriter::Write(std::span<const uint8_t> p) {
  out_.insert(out_.end(), p.begin(), p.end());
  return {};
}

}  // namespace engine::util
