#pragma once

// Real time for tests and benchmarks of dictation: a microphone that plays samples on the
// clock, a clipboard that notes when the text arrived, a keyboard that presses nothing, and two
// threads that keep both cores busy.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform_facades.h"
#include "dictation/audio.h"

namespace vesk::test {

using Clock = std::chrono::steady_clock;
constexpr int kClockRate = 16000;
constexpr size_t kClockBlock = 1024;  // 64 ms

// A microphone that plays `samples` in blocks of 64 ms on the clock (all at once with
// `instant`).
class ClockAudio : public AudioSystem {
 public:
  std::vector<float> samples;
  bool instant = false;

  class Stream : public InputStream {
   public:
    Stream(ClockAudio& a, BlockCallback cb) : a_(a), cb_(std::move(cb)) {}
    ~Stream() override { stop(); }
    void start() override {
      if (a_.instant) {
        for (size_t i = 0; i < a_.samples.size(); i += kClockBlock) deliver(i);
        return;
      }
      thread_ = std::thread([this] {
        const auto began = Clock::now();
        for (size_t i = 0; i < a_.samples.size() && !stop_; i += kClockBlock) {
          std::this_thread::sleep_until(began + std::chrono::microseconds((i + kClockBlock) * 1000000 / kClockRate));
          deliver(i);
        }
      });
    }
    void stop() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    void close() override {}

   private:
    void deliver(size_t i) {
      cb_(a_.samples.data() + i, static_cast<unsigned long>(std::min(kClockBlock, a_.samples.size() - i)));
    }
    ClockAudio& a_;
    BlockCallback cb_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  std::vector<AudioDeviceInfo> devices() override { return {}; }
  std::optional<int> default_input_device() override { return std::nullopt; }
  double device_default_rate(int) override { return kClockRate; }
  std::shared_ptr<InputStream> open_input(std::optional<int>, int, BlockCallback cb) override {
    return std::make_shared<Stream>(*this, std::move(cb));
  }
};

// The clipboard: when the text arrived.
class TimedClipboard : public Clipboard {
 public:
  void set_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    text_ = text;
    at_ = Clock::now();
    cv_.notify_all();
  }
  std::pair<std::string, Clock::time_point> wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::minutes(3), [this] { return at_ != Clock::time_point{}; })) {
      throw std::runtime_error("no text within 3 minutes of the stop");
    }
    auto r = std::make_pair(text_, at_);
    at_ = {};
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  Clock::time_point at_{};
};

class NoKeys : public Keyboard {
 public:
  void paste_chord(const std::string&, const std::string&) override {}
};

// Threads (two unless told) that keep the cores busy for as long as they live.
class BusyCores {
 public:
  explicit BusyCores(int threads = 2) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_) x = x + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Confines the whole process (its threads to come included) to its first `n` processors, so
// that a benchmark whose figures are meant for a machine of `n` cores measures one on a larger
// machine too; busy threads then load those processors as they would load the small machine.
// Call it first, before anything counts the cores. Returns the processors now in use.
inline int run_on_processors(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &mine);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof mine, &mine) != 0) return CPU_COUNT(&set);
  return taken;
}

}  // namespace vesk::test
