#pragma once
// Minimal byte-stream interfaces for the data plane: a source that yields bytes and a sink that
// takes them. Errors are values; a source reports ErrEOF once it has nothing left.
#include "engine/util/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine::util {

extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrShortWrite;     // "short write"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes; at least one, or ErrEOF (or another error).
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or fails.
  virtual Error Write(std::span<const uint8_t> p) = 0;
};

// Fills p completely; ErrEOF when nothing was read, ErrUnexpectedEOF when the source ended midway.
Error ReadFull(Reader& r, std::span<uint8_t> p);

// Reads from a span it does not own.
class SpanReader : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  size_t Remaining() const { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

// Appends everything written to a vector it does not own.
class VectorWriter : public Writer {
 public:
  explicit VectorWriter(std::vector<uint8_t>& out) : out_(out) {}
  Error Write(std::span<const uint8_t> p) override;

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace engine::util
