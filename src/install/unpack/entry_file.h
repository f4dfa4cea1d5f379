// Writing one large deflated entry into its file on a pipeline of threads, with exactly the failures
// that copying through a CheckedSink into a FileSink answers. Internal to the zip reader.
#pragma once

#include <optional>

#include "install/unpack/entry_io.h"
#include "install/unpack/raw_inflate.h"
#include "install/unpack/zip_reader.h"
#include "json/result.h"

namespace manager::install {

// Decodes a deflated entry into the file `out_fd` with four stages on four threads: reading the
// compressed data, inflating (on the calling thread, with `inflater`), checking the size and
// CRC-32, and writing. Holds about 10 MiB of buffers while it runs. Answers nothing, having read
// and written nothing, when the threads could not be started; the caller then decodes on its own.
std::optional<Status> inflate_to_file_on_threads(int archive_fd, const ZipEntryData& entry, int out_fd,
                                                 RawInflate& inflater);

}  // namespace manager::install
