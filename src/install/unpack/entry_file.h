// The two ways of writing an entry into its file that go past a decoder feeding a sink: stored data
// copied by the kernel, and a large deflated entry decoded on a pipeline of threads. Both answer
// exactly the failures that copying through a CheckedSink into a FileSink answers. Internal to the
// zip reader.
#pragma once

#include <optional>
#include <span>

#include "install/unpack/entry_io.h"
#include "install/unpack/raw_inflate.h"
#include "install/unpack/zip_reader.h"
#include "json/result.h"

namespace manager::install {

// Copies the rest of a stored entry from `source` to the file `out_fd` (at its position), checked
// by `check`. While `kernel_copy` is true, the bytes go from the archive to the file inside the
// kernel (copy_file_range) and the CRC-32 is taken from a read-only mapping of the same bytes; when
// the system refuses such a copy (another file system, an old kernel) the function sets
// `kernel_copy` to false and goes on through `buffer`, as it does for everything once it is false.
// With `crc_on_helper`, a kernel copy takes the CRC-32 on a thread of its own while it copies.
Status copy_stored_to_file(int archive_fd, DataSource& source, EntryCheck& check, int out_fd,
                           std::span<unsigned char> buffer, bool& kernel_copy, bool crc_on_helper);

// Decodes a deflated entry into the file `out_fd` with four stages on four threads: reading the
// compressed data, inflating (on the calling thread, with `inflater`), checking the size and
// CRC-32, and writing. Holds about 10 MiB of buffers while it runs. Answers nothing, having read
// and written nothing, when the threads could not be started; the caller then decodes on its own.
std::optional<Status> inflate_to_file_on_threads(int archive_fd, const ZipEntryData& entry, int out_fd,
                                                 RawInflate& inflater);

}  // namespace manager::install
