#include "models/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vesk {

namespace {

// Blocks of a megabyte, up to 16 held: the receiving thread goes on while the digest or the
// disk is a little behind, and a stream of a gigabyte costs a thousand hand-overs.
constexpr std::size_t kBlock = 1u << 20;
constexpr int kBuffers = 16;
// The data is flushed to the disk after every this many bytes, by a thread of its own while
// the writer goes on.
constexpr std::int64_t kFlushStep = 8 << 20;
// A block that is not full yet is handed on this long after the last one.
constexpr std::chrono::milliseconds kHandOverAfter{500};

}  // namespace

std::string file_error_text(int err, const std::string& what, const std::filesystem::path& path) {
  return std::string(std::strerror(err)) + ": " + what + " " + path.string();
}

PartFile::PartFile(const std::filesystem::path& path, std::int64_t keep, Reader reader)
    : path_(path), reader_(std::move(reader)), handed_over_(std::chrono::steady_clock::now()) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error(file_error_text(errno, "cannot create", path));
  try {
    restart_at(keep);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

PartFile::~PartFile() {
  if (fd_ >= 0) {
    drain();
    try {
      if (!failed()) write_out(current_);
    } catch (...) {
      // What reached the file stays; a later attempt resumes after it.
    }
  }
  stop_threads();
  if (fd_ >= 0) ::close(fd_);
  delete[] current_.data;
  for (char* b : free_) delete[] b;
}

void PartFile::restart_at(std::int64_t keep) {
  drain();
  throw_if_failed();
  if (::ftruncate(fd_, keep) != 0) throw std::runtime_error(file_error_text(errno, "cannot write", path_));
  current_.offset = keep;
  current_.size = 0;
  if (!current_.data) take_buffer();
}

void PartFile::write_all(const char* data, std::size_t n) {
  throw_if_failed();
  while (n > 0) {
    const std::size_t take = std::min(n, kBlock - current_.size);
    std::memcpy(current_.data + current_.size, data, take);
    current_.size += take;
    data += take;
    n -= take;
    if (current_.size == kBlock) submit_current();
  }
  // On a slow line a block fills slowly: what came is handed on after a while all the same, so
  // that a crash loses little.
  if (current_.size > 0 && std::chrono::steady_clock::now() - handed_over_ >= kHandOverAfter) submit_current();
}

void PartFile::sync_and_close() {
  drain();
  throw_if_failed();
  if (reader_) reader_(current_.data, current_.size);
  write_out(current_);
  current_.size = 0;
  stop_threads();
  throw_if_failed();  // a flush under way may have failed
  const int fd = fd_;
  fd_ = -1;
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) throw std::runtime_error(file_error_text(err, "cannot write", path_));
  if (!closed) throw std::runtime_error(file_error_text(errno, "cannot write", path_));
}

// Gives `current_` a buffer: a free one, a new one, or the next one the writer frees.
void PartFile::take_buffer() {
  std::unique_lock l(lock_);
  changed_.wait(l, [&] { return !free_.empty() || buffers_ < kBuffers; });
  if (!free_.empty()) {
    current_.data = free_.front();
    free_.pop_front();
  } else {
    current_.data = new char[kBlock];
    ++buffers_;
  }
}

// Hands the whole block on (to the reader, or straight to the writer) and starts the next one
// after it.
void PartFile::submit_current() {
  handed_over_ = std::chrono::steady_clock::now();
  {
    std::lock_guard l(lock_);
    stages_[reader_ ? kRead : kWrite].queue.push_back(current_);
    for (int i = reader_ ? kRead : kWrite; i <= kWrite; ++i) {
      if (!stages_[i].thread.joinable()) stages_[i].thread = std::thread([this, i] { stage_loop(i); });
    }
  }
  changed_.notify_all();
  current_.offset += static_cast<std::int64_t>(current_.size);
  current_.size = 0;
  current_.data = nullptr;
  take_buffer();
  throw_if_failed();
}

// Waits until every block handed over is written (or dropped after a failure).
void PartFile::drain() {
  std::unique_lock l(lock_);
  changed_.wait(l, [&] {
    return std::all_of(std::begin(stages_), std::end(stages_), [](const Stage& s) { return s.queue.empty() && !s.busy; });
  });
}

// Writes a block at its place; throws at the first write that fails, after placing what fits.
void PartFile::write_out(const Block& b) const {
  std::size_t done = 0;
  while (done < b.size) {
    const ssize_t w = ::pwrite(fd_, b.data + done, b.size - done, b.offset + static_cast<std::int64_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error(file_error_text(w < 0 ? errno : ENOSPC, "cannot write", path_));
    done += static_cast<std::size_t>(w);
  }
}

bool PartFile::failed() {
  std::lock_guard l(lock_);
  return !failure_.empty();
}

void PartFile::throw_if_failed() {
  std::lock_guard l(lock_);
  if (!failure_.empty()) throw std::runtime_error(failure_);
}

// One stage's thread: takes its blocks in order, and hands each to the next stage, or back to
// the free buffers after the last. After a failure, blocks pass through untouched.
void PartFile::stage_loop(int stage) {
  Stage& me = stages_[stage];
  std::int64_t unflushed = 0;
  for (;;) {
    Block b;
    bool skip = false;
    {
      std::unique_lock l(lock_);
      changed_.wait(l, [&] { return stop_ || !me.queue.empty(); });
      if (me.queue.empty()) return;
      b = me.queue.front();
      me.queue.pop_front();
      me.busy = true;
      skip = !failure_.empty();
    }
    std::string failure;
    if (!skip) {
      try {
        if (stage == kRead) {
          reader_(b.data, b.size);
        } else {
          write_out(b);
          unflushed += static_cast<std::int64_t>(b.size);
          if (unflushed >= kFlushStep) {
            unflushed = 0;
            std::lock_guard l(lock_);
            flush_wanted_ = true;
            if (!flusher_.joinable()) flusher_ = std::thread([this] { flush_loop(); });
          }
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    {
      std::lock_guard l(lock_);
      if (failure_.empty()) failure_ = failure;
      if (stage == kRead) {
        stages_[kWrite].queue.push_back(b);
      } else {
        free_.push_back(b.data);
      }
      me.busy = false;
    }
    changed_.notify_all();
  }
}

// Flushes what the writer has written to the disk, while the writer goes on.
void PartFile::flush_loop() {
  std::unique_lock l(lock_);
  for (;;) {
    changed_.wait(l, [&] { return stop_ || flush_wanted_; });
    if (stop_) return;
    flush_wanted_ = false;
    l.unlock();
    const bool ok = ::fdatasync(fd_) == 0;
    const int err = errno;
    l.lock();
    if (!ok && failure_.empty()) failure_ = file_error_text(err, "cannot write", path_);
  }
}

void PartFile::stop_threads() {
  {
    std::lock_guard l(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  for (Stage& s : stages_) {
    if (s.thread.joinable()) s.thread.join();
  }
  if (flusher_.joinable()) flusher_.join();
}

}  // namespace vesk
