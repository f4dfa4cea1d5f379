/*
 * Reads an entry's compressed bytes from the archive with pread, which takes a file position on
 * each call and leaves the descriptor's own position alone. The bound is the bytes left of the
 * entry. Also writes decoded bytes to a file and carries the zip CRC-32.
 */
#include "install/unpack/entry_io.h"

#include <isa-l/crc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/files.h"

namespace manager::install {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes) {
  // crc32_gzip_refl is the reflected IEEE CRC with the same pre- and post-inversion as zlib's crc32.
  return ::crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

Result<std::size_t> DataSource::read(std::span<unsigned char> room) {
  // The read is clamped to the bytes left. Once the entry is used up, or the room is empty, 0 is
  // returned, which readers take as the end.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), left_));
  if (want == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, room.data(), want, static_cast<off_t>(offset_));
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return fail(files::errno_text(errno));
    }
    // pread gives 0 at end of file, so the archive is shorter than the entry's recorded size.
    if (n == 0) return fail("the archive ends early");
    skip(static_cast<std::uint64_t>(n));
    return static_cast<std::size_t>(n);
  }
}

Status FileSink::write(std::span<const unsigned char> bytes) {
  return files::write_all(fd_, bytes);
}

}  // namespace manager::install
