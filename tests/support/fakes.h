#pragma once

// Fakes for the facilities at the edge of the machine (screen, keyboard, clipboard, sound
// card), recording what the program asked of them.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform_facades.h"
#include "dictation/audio.h"
#include "dictation/recognizer.h"
#include "overlay/overlay.h"
#include "postprocess/llm.h"

namespace vesk::test {

// Collects every event in one ordered log shared by the fakes below.
class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits (up to 10 s) until `count` events equal to `e` have been logged.
  bool wait_for(const std::string& e, int count = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      return std::count(events_.begin(), events_.end(), e) >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class RecordingPage : public PageWindow {
 public:
  explicit RecordingPage(EventLog& log) : log_(log) {}
  void evaluate_script(const std::string& script) override { log_.add(script); }
  void show() override { log_.add("page.show"); }
  void hide() override { log_.add("page.hide"); }
  void minimize() override { log_.add("page.minimize"); }
  bool has_focus() const override { return focused; }
  std::atomic<bool> focused{false};  // the window holds the keyboard focus

 private:
  EventLog& log_;
};

class RecordingOverlay : public OverlayPill {
 public:
  explicit RecordingOverlay(EventLog& log) : log_(log) {}
  void update(const std::string& t, const std::string& c) override { log_.add("overlay.update " + t + " " + c); }
  void show() override { log_.add("overlay.show"); }
  void hide() override { log_.add("overlay.hide"); }
  // Kept apart from the event log: how many arrive depends on how long a recording runs.
  void meter(double seconds, double level) override {
    std::lock_guard l(meter_mu_);
    meters_.emplace_back(seconds, level);
  }
  std::vector<std::pair<double, double>> meters() const {
    std::lock_guard l(meter_mu_);
    return meters_;
  }
  // Kept apart from the event log too: every recording sets it.
  void language(const std::string& code) override {
    std::lock_guard l(meter_mu_);
    language_ = code;
  }
  std::string shown_language() const {
    std::lock_guard l(meter_mu_);
    return language_;
  }
  void words(const std::string& t) override { log_.add("overlay.words " + t); }
  void on_cancel(std::function<void()> fn) override { cancel = std::move(fn); }
  std::function<void()> cancel;  // the pill's cancel button
  bool has_focus() const override { return focused; }
  std::atomic<bool> focused{false};  // the pill holds the keyboard focus

 private:
  mutable std::mutex meter_mu_;
  std::vector<std::pair<double, double>> meters_;
  std::string language_;

 private:
  EventLog& log_;
};

class RecordingClipboard : public Clipboard {
 public:
  explicit RecordingClipboard(EventLog& log) : log_(log) {}
  void set_text(const std::string& text) override {
    if (fail) throw std::runtime_error("clipboard unavailable");
    log_.add("clipboard " + text);
    std::lock_guard l(mu_);
    held = text;
  }
  std::optional<std::string> get_text() override {
    std::lock_guard l(mu_);
    log_.add("clipboard read");
    return held;
  }
  bool fail = false;
  std::optional<std::string> held;  // what the clipboard holds; nothing: no text

 private:
  std::mutex mu_;
  EventLog& log_;
};

class RecordingKeyboard : public Keyboard {
 public:
  explicit RecordingKeyboard(EventLog& log) : log_(log) {}
  void paste_chord(const std::string& mod, const std::string& key) override {
    if (fail) throw std::runtime_error("keystroke refused");
    log_.add("keys " + mod + "+" + key);
  }
  std::optional<std::string> focused_window_class() override { return window_class; }
  bool can_type() override { return typing; }
  bool fail = false;
  std::optional<std::string> window_class;  // the focused window's class, as X11 gives it
  std::atomic<bool> typing{true};           // false: waits for the desktop's approval

 private:
  EventLog& log_;
};

}  // namespace vesk::test

namespace vesk::test {

// A global hotkey whose presses the test makes; logs what the program asks of it.
class FakeHotkey : public GlobalHotkey {
 public:
  FakeHotkey(EventLog& log, HotkeyEvents events) : log_(log), events(std::move(events)) {}
  void rebind(const std::string& combo) override {
    if (!refuse.empty()) throw std::runtime_error(refuse);
    log_.add("hotkey.rebind " + combo);
  }
  void grab_escape(bool on) override { log_.add(on ? "escape.grab" : "escape.release"); }
  std::string refuse;  // when set, rebind fails with this message

 private:
  EventLog& log_;

 public:
  HotkeyEvents events;
};

// The desktop's media players, each with its playback status, as the test sets them; logs
// the pauses and plays the program asks for ("pause NAME", "play NAME").
class FakeMediaPlayers : public MediaPlayers {
 public:
  explicit FakeMediaPlayers(EventLog& log) : log_(log) {}
  std::vector<std::string> players() override {
    std::lock_guard l(mu_);
    reach();
    std::vector<std::string> out;
    for (const auto& [name, status] : statuses_) out.push_back(name);
    return out;
  }
  std::string status(const std::string& player) override {
    std::lock_guard l(mu_);
    reach();
    const auto it = statuses_.find(player);
    return it == statuses_.end() ? "" : it->second;
  }
  std::string instance(const std::string& player) override {
    std::lock_guard l(mu_);
    reach();
    return statuses_.count(player) ? player + "#" + std::to_string(starts_[player]) : "";
  }
  std::optional<std::int64_t> position(const std::string& player) override {
    std::lock_guard l(mu_);
    reach();
    if (!statuses_.count(player) || untold_.count(player)) return std::nullopt;
    return positions_[player];
  }
  void pause(const std::string& player) override { act(player, "pause", "Paused"); }
  void play(const std::string& player) override { act(player, "play", "Playing"); }
  // What the user (or the player itself) does; "" removes the player, and a removed player
  // set again is another instance.
  void set(const std::string& player, const std::string& status) {
    std::lock_guard l(mu_);
    if (status.empty()) {
      statuses_.erase(player);
    } else {
      if (!statuses_.count(player)) ++starts_[player];
      statuses_[player] = status;
    }
  }
  // Where the player is in its track (0 until set); `told` false: it does not tell.
  void set_position(const std::string& player, std::int64_t microseconds, bool told = true) {
    std::lock_guard l(mu_);
    positions_[player] = microseconds;
    if (told) {
      untold_.erase(player);
    } else {
      untold_.insert(player);
    }
  }
  std::string refuse;  // this player refuses every call
  std::atomic<bool> unreachable{false};  // every call fails, as without a session bus

 private:
  void reach() const {
    if (unreachable) throw std::runtime_error("the session bus cannot be reached");
  }
  void act(const std::string& player, const std::string& what, const std::string& to) {
    std::lock_guard l(mu_);
    reach();
    if (player == refuse) throw std::runtime_error("not now");
    const auto it = statuses_.find(player);
    if (it == statuses_.end()) throw std::runtime_error("no such player");
    log_.add(what + " " + player);
    it->second = to;
  }
  std::mutex mu_;
  std::map<std::string, std::string> statuses_;
  std::map<std::string, int> starts_;
  std::map<std::string, std::int64_t> positions_;
  std::set<std::string> untold_;
  EventLog& log_;
};

// A sound card whose devices and recordings the test decides.
class FakeAudio : public AudioSystem {
 public:
  explicit FakeAudio(EventLog& log) : log_(log) {}

  std::vector<AudioDeviceInfo> devices() override { return list; }
  std::optional<int> default_input_device() override { return default_input; }
  double device_default_rate(int index) override {
    for (auto& d : list) if (d.index == index) return d.default_sample_rate;
    throw std::runtime_error("Error querying device " + std::to_string(index));
  }

  class Stream : public InputStream {
   public:
    Stream(FakeAudio& owner, BlockCallback cb) : owner_(owner), cb_(std::move(cb)) {}
    void start() override {
      if (owner_.fail_start) throw std::runtime_error("Device unavailable");
      owner_.log_.add("stream.start");
      // The recording the test planned arrives in blocks of 1024 frames.
      const auto& s = owner_.recording;
      for (size_t i = 0; i < s.size(); i += 1024) {
        cb_(s.data() + i, static_cast<unsigned long>(std::min<size_t>(1024, s.size() - i)));
      }
    }
    void stop() override {
      if (owner_.stop_gate.valid()) owner_.stop_gate.wait();
      if (!owner_.fail_stop.empty()) {
        // A device that cannot be stopped goes on delivering, as a stuck driver does.
        const std::vector<float> more(1024, 0.5f);
        cb_(more.data(), static_cast<unsigned long>(more.size()));
        throw std::runtime_error(owner_.fail_stop);
      }
      owner_.log_.add("stream.stop");
    }
    void close() override { owner_.log_.add("stream.close"); }

   private:
    FakeAudio& owner_;
    BlockCallback cb_;
  };

  void play(const std::vector<float>& samples, int rate) override {
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::abs(v));
    log_.add("play " + std::to_string(samples.size() * 1000 / rate) + " ms peak " +
             std::to_string(static_cast<int>(std::lround(peak * 100))) + "%");
  }

  std::shared_ptr<InputStream> open_input(std::optional<int> device, int rate,
                                          BlockCallback cb) override {
    if (fail_open) throw std::runtime_error("Invalid sample rate");
    log_.add("stream.open " + (device ? std::to_string(*device) : std::string("default")) + " " +
             std::to_string(rate));
    return std::make_shared<Stream>(*this, std::move(cb));
  }

  std::vector<AudioDeviceInfo> list;
  std::optional<int> default_input;
  std::vector<float> recording;
  bool fail_open = false;
  bool fail_start = false;
  std::string fail_stop;               // when set, stop() fails with this message
  std::shared_future<void> stop_gate;  // when set, stop() waits for it

 private:
  EventLog& log_;
};

// A speech model that "recognises" by returning planned segments, and logs what it got.
class ScriptedSpeechModel : public SpeechModel {
 public:
  explicit ScriptedSpeechModel(EventLog& log) : log_(log) {}
  std::vector<Segment> transcribe(const std::vector<float>& samples,
                                  const RecognizeOptions&) override {
    log_.add("recognise " + std::to_string(samples.size()));
    if (gate.valid()) gate.wait();
    if (fail) throw std::runtime_error("recogniser failed");
    return segments;
  }
  bool multilingual() const override { return !english_only; }
  std::vector<Segment> segments;
  bool fail = false;
  bool english_only = false;
  std::shared_future<void> gate;  // when set, transcribe() waits for it

 private:
  EventLog& log_;
};

}  // namespace vesk::test

namespace vesk::test {

// A language model whose answers the test decides.
class ScriptedPostProcessor : public PostProcessor {
 public:
  explicit ScriptedPostProcessor(EventLog& log) : log_(log) {}
  std::string process(const std::string& transcription, const std::string& instruction,
                      const std::atomic<bool>* cancel = nullptr) override {
    log_.add("llm " + transcription + " | " + instruction);
    // Waits for the gate as a long answer would, and stops, as the real one does, on a cancel.
    while (gate.valid() && gate.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (cancel && cancel->load()) {
        log_.add("llm stopped");
        throw RewriteCancelled();
      }
    }
    if (fail) throw std::runtime_error("context overflow");
    if (cut_short) throw AnswerCutShort("the answer reached its limit of 512 tokens");
    return answer;
  }
  std::string answer;
  bool fail = false;
  bool cut_short = false;
  std::shared_future<void> gate;  // when set, process() waits for it

 private:
  EventLog& log_;
};

}  // namespace vesk::test
