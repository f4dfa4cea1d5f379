// Decoder for Deflate64 (zip compression method 9), the "enhanced deflate" that Windows and 7-Zip
// write for large files. zlib does not read it, so it lives here.
//
// Deflate64 is deflate with three changes: a 64 KiB window, length code 285 meaning 3 plus 16
// extra bits (instead of exactly 258), and distance codes 30 and 31 (32,769 and 49,153, 14 extra
// bits each) being valid.
#pragma once

#include <memory>

#include "install/unpack/byte_stream.h"
#include "json/result.h"

namespace manager::install {

// One decoder holds about 1.2 MiB of buffers and tables; keep it and reuse it for every entry of
// an archive instead of making one per entry. Not safe to share between threads.
class Inflate64 {
 public:
  Inflate64();
  ~Inflate64();
  Inflate64(const Inflate64&) = delete;
  Inflate64& operator=(const Inflate64&) = delete;

  // Decodes one complete stream from `source` into `sink`, in chunks of up to about 1 MiB. Stops at
  // the end of the last block; bytes after it in `source` are left unread. Answers a damaged stream,
  // a stream cut short, or the first failure of `source` or `sink`.
  Status run(ByteSource& source, ByteSink& sink);

 private:
  class Decoder;
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace manager::install
