// The two ends that a decoder is wired between. Both are called once per chunk (tens of KiB or
// more), never per byte, so the virtual call costs nothing next to the work on the chunk.
#pragma once

#include <cstddef>
#include <span>

#include "json/result.h"

namespace manager::install {

// Where compressed bytes come from.
class ByteSource {
 public:
  // Fills the front of `room` and answers how many bytes it wrote; 0 only at the end of the data.
  virtual Result<std::size_t> read(std::span<unsigned char> room) = 0;

 protected:
  ~ByteSource() = default;
};

// Where decoded bytes go, in order. A failure stops the decoder, which then answers that failure.
class ByteSink {
 public:
  virtual Status write(std::span<const unsigned char> bytes) = 0;

 protected:
  ~ByteSink() = default;
};

}  // namespace manager::install
