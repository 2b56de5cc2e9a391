// A file being downloaded, on its way to the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {

// Writes a file from a stream of pieces, and has it on the disk soon after the stream ends.
//
// The pieces are gathered into blocks. A thread of its own hands each whole block to the
// reader (a digest), a second one writes it, and a third flushes the data to the disk every few
// blocks, while the next blocks fill: the disk works while the network does, instead of after
// it, and the thread that receives waits for none of them unless they fall behind by more than
// the blocks held. On a slow line a block that is not full is handed on after half a second, so
// that the program's crash loses little of what came.
//
// A failed write (a full disk, a size limit) places what fits and is reported by the next call
// (an exception that names the file); nothing after it is written, so the file is always a
// whole beginning of the stream, a sound base for a resume.
// The text of a failed file operation, as downloads report it: "No space left on device:
// cannot write PATH".
std::string file_error_text(int err, const std::string& what, const std::filesystem::path& path);

class PartFile {
 public:
  // Sees every byte written after the kept ones, in order, before it is written; called on a
  // thread of the file's own, and by sync_and_close for the last block.
  using Reader = std::function<void(const char* data, std::size_t n)>;

  // Opens the file at `keep` bytes: what lies before stays, what lies after is cut off.
  PartFile(const std::filesystem::path& path, std::int64_t keep, Reader reader = nullptr);
  // Writes what is pending as well as it can (never throws) and closes the file.
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Starts again at `keep` bytes (what was written after them is dropped). Once it returns, the
  // reader sees no byte written before.
  void restart_at(std::int64_t keep);
  // Adds bytes at the end.
  void write_all(const char* data, std::size_t n);
  // Writes everything, flushes the data to the disk and closes the file. Once it returns, the
  // reader has seen every byte.
  void sync_and_close();

 private:
  struct Block {
    char* data = nullptr;
    std::int64_t offset = 0;  // in the file
    std::size_t size = 0;
  };

  void take_buffer();
  void submit_current();
  void drain();
  void write_out(const Block& b) const;
  bool failed();
  void throw_if_failed();
  void stage_loop(int stage);
  void flush_loop();
  void stop_threads();

  std::filesystem::path path_;
  Reader reader_;
  int fd_ = -1;
  Block current_;  // filling; owned by the caller's thread
  std::chrono::steady_clock::time_point handed_over_;  // when a block was last handed on

  // Shared with the writer thread.
  std::mutex lock_;
  std::condition_variable changed_;
  // A whole block goes to the reader's thread, then to the writer's, then back to the free
  // buffers.
  enum { kRead = 0, kWrite = 1 };
  struct Stage {
    std::deque<Block> queue;  // in order
    bool busy = false;        // the stage's thread holds a block
    std::thread thread;
  };
  Stage stages_[2];
  std::deque<char*> free_;  // buffers ready to fill
  int buffers_ = 0;         // allocated so far
  bool stop_ = false;
  std::string failure_;     // the first failure of a stage
  bool flush_wanted_ = false;
  std::thread flusher_;
};

}  // namespace vesk
