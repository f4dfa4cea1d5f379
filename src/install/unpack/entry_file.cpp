#include "install/unpack/entry_file.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/files.h"

namespace manager::install {

namespace {

// Joins the threads it holds on every path.
class Threads {
 public:
  ~Threads() {
    for (std::thread& t : threads_) t.join();
  }
  // False when the system would not start another thread.
  template <class F>
  bool start(F&& body) {
    try {
      threads_.emplace_back(std::forward<F>(body));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  std::vector<std::thread> threads_;
};

// Chunk sizes and counts: a MiB per hand-over keeps the locking rare (about 2,000 hand-overs per
// stage for a 2 GiB entry); six output buffers let the inflater run ahead of a writer that stalls
// on the file system now and then.
constexpr std::size_t kInChunk = 512 * 1024;
constexpr std::size_t kInBuffers = 4;
constexpr std::size_t kOutChunk = 1024 * 1024;
constexpr std::size_t kOutBuffers = 6;

// What goes from one stage to the next: a buffer with bytes, the end of the data, or a failure
// (which ends the data too).
struct Piece {
  enum class Kind { bytes, end, failure };
  Kind kind = Kind::bytes;
  unsigned char* data = nullptr;
  std::size_t size = 0;
  std::string failure;

  static Piece ended() { return Piece{Kind::end, nullptr, 0, {}}; }
  static Piece failed(std::string text) { return Piece{Kind::failure, nullptr, 0, std::move(text)}; }
};

// The stages in stream order. A failure travels downstream as a piece, behind the bytes before it,
// so the stage after it still sees (and may fail on) those bytes first: the failure that wins is
// the one that decoding on one thread would have met first. A stage that fails also stops every
// stage before it, which then stops at its next hand-over.
enum Stage { kReader = 0, kInflater = 1, kChecker = 2, kWriter = 3 };

class Pipeline {
 public:
  using Queue = std::deque<Piece>;

  void push(Queue& queue, Piece piece) {
    {
      std::lock_guard lock(mutex_);
      queue.push_back(std::move(piece));
    }
    changed_.notify_all();
  }

  // The next piece of `queue`, or nothing when `stage` was stopped.
  std::optional<Piece> pop(Queue& queue, Stage stage) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stage < stop_below_ || !queue.empty(); });
    if (stage < stop_below_) return std::nullopt;
    Piece piece = std::move(queue.front());
    queue.pop_front();
    return piece;
  }

  // Stops every stage before `stage`; with kWriter + 1, all of them.
  void stop_before(int stage) {
    {
      std::lock_guard lock(mutex_);
      stop_below_ = std::max(stop_below_, stage);
    }
    changed_.notify_all();
  }

  bool stopped(Stage stage) {
    std::lock_guard lock(mutex_);
    return stage < stop_below_;
  }

  Queue in_free;   // empty input buffers, for the reader
  Queue in_full;   // compressed chunks, for the inflater
  Queue out_free;  // empty output buffers, for the inflater
  Queue to_check;  // decoded chunks, for the checker
  Queue to_write;  // checked chunks, for the writer

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stop_below_ = 0;
};

// The inflater's source: chunks from the reader, each buffer given back when the next is taken.
class QueuedChunks final : public ChunkSource {
 public:
  explicit QueuedChunks(Pipeline& pipe) : pipe_(pipe) {}

  Result<std::span<const unsigned char>> next() override {
    if (held_ != nullptr) pipe_.push(pipe_.in_free, Piece{Piece::Kind::bytes, std::exchange(held_, nullptr), 0, {}});
    auto piece = pipe_.pop(pipe_.in_full, kInflater);
    if (!piece) return fail("stopped");  // never seen: the stage after the inflater answers
    if (piece->kind == Piece::Kind::failure) return fail(std::move(piece->failure));
    if (piece->kind == Piece::Kind::end) return std::span<const unsigned char>{};
    held_ = piece->data;
    return std::span<const unsigned char>(piece->data, piece->size);
  }

 private:
  Pipeline& pipe_;
  unsigned char* held_ = nullptr;
};

// The inflater's target: empty buffers from the writer's returns, filled ones on to the checker.
class QueuedBuffers final : public ChunkTarget {
 public:
  explicit QueuedBuffers(Pipeline& pipe) : pipe_(pipe) {}

  Result<std::span<unsigned char>> room() override {
    auto piece = pipe_.pop(pipe_.out_free, kInflater);
    if (!piece) return fail("stopped");
    held_ = piece->data;
    return std::span<unsigned char>(held_, kOutChunk);
  }
  Status filled(std::size_t size) override {
    pipe_.push(pipe_.to_check, Piece{Piece::Kind::bytes, std::exchange(held_, nullptr), size, {}});
    return {};
  }

 private:
  Pipeline& pipe_;
  unsigned char* held_ = nullptr;
};

void read_stage(Pipeline& pipe, int archive_fd, const ZipEntryData& entry) {
  DataSource source(archive_fd, entry.offset, entry.compressed_size);
  for (;;) {
    auto slot = pipe.pop(pipe.in_free, kReader);
    if (!slot) return;
    auto got = source.read({slot->data, kInChunk});
    if (!got) {
      pipe.push(pipe.in_full, Piece::failed(got.error()));
      return;
    }
    if (*got == 0) {
      pipe.push(pipe.in_full, Piece::ended());
      return;
    }
    slot->size = *got;
    pipe.push(pipe.in_full, std::move(*slot));
  }
}

void check_stage(Pipeline& pipe, const ZipEntryData& entry) {
  EntryCheck check(entry.size);
  for (;;) {
    auto piece = pipe.pop(pipe.to_check, kChecker);
    if (!piece) return;
    if (piece->kind == Piece::Kind::bytes) {
      if (Status s = check.take({piece->data, piece->size}); !s) {
        pipe.push(pipe.to_write, Piece::failed(s.error()));
        pipe.stop_before(kChecker);
        return;
      }
      pipe.push(pipe.to_write, std::move(*piece));
      continue;
    }
    if (piece->kind == Piece::Kind::end) {
      if (Status s = check.finish(entry.crc32); !s) *piece = Piece::failed(s.error());
    }
    pipe.push(pipe.to_write, std::move(*piece));
    return;
  }
}

Status write_stage(Pipeline& pipe, int out_fd) {
  for (;;) {
    auto piece = pipe.pop(pipe.to_write, kWriter);
    if (!piece) return fail("stopped");  // only when the threads could not all be started
    switch (piece->kind) {
      case Piece::Kind::end: return {};
      case Piece::Kind::failure: return fail(std::move(piece->failure));
      case Piece::Kind::bytes: break;
    }
    if (Status s = files::write_all(out_fd, {piece->data, piece->size}); !s) {
      pipe.stop_before(kWriter);
      return s;
    }
    piece->size = 0;
    pipe.push(pipe.out_free, std::move(*piece));
  }
}

}  // namespace

std::optional<Status> inflate_to_file_on_threads(int archive_fd, const ZipEntryData& entry, int out_fd,
                                                 RawInflate& inflater) {
  const auto in_buffers = std::make_unique<unsigned char[]>(kInChunk * kInBuffers);
  const auto out_buffers = std::make_unique<unsigned char[]>(kOutChunk * kOutBuffers);
  Pipeline pipe;
  for (std::size_t i = 0; i < kInBuffers; ++i)
    pipe.in_free.push_back(Piece{Piece::Kind::bytes, in_buffers.get() + i * kInChunk, 0, {}});
  for (std::size_t i = 0; i < kOutBuffers; ++i)
    pipe.out_free.push_back(Piece{Piece::Kind::bytes, out_buffers.get() + i * kOutChunk, 0, {}});

  Status written;
  {
    Threads threads;  // declared after the buffers and the pipeline: joined before they go
    const bool started = threads.start([&] { written = write_stage(pipe, out_fd); }) &&
                         threads.start([&] { check_stage(pipe, entry); }) &&
                         threads.start([&] { read_stage(pipe, archive_fd, entry); });
    if (!started) {
      pipe.stop_before(kWriter + 1);
      return std::nullopt;
    }

    QueuedChunks source(pipe);
    QueuedBuffers target(pipe);
    const auto outcome = inflater.run(source, target);
    if (!pipe.stopped(kInflater)) {
      if (!outcome) {
        pipe.push(pipe.to_check, Piece::failed(outcome.error()));
      } else if (*outcome == RawInflate::Outcome::damaged) {
        pipe.push(pipe.to_check, Piece::failed(describe_damage(archive_fd, entry)));
      } else {
        pipe.push(pipe.to_check, Piece::ended());
      }
    }
    // Done with the input: a reader still waiting for a buffer (the stream ended before the data
    // did) stops too.
    pipe.stop_before(kInflater);
  }
  return written;
}

}  // namespace manager::install
