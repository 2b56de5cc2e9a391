#pragma once

// The dictation session: the hotkey's toggle, capture from the chosen input device, and the
// dictation worker that recognises, rewrites and delivers a finished recording.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/json_text.h"
#include "core/platform_facades.h"
#include "core/surface.h"
#include "dictation/audio.h"
#include "dictation/live_recognition.h"
#include "dictation/speech.h"
#include "postprocess/llm.h"

namespace vesk {

// A recording stops and is transcribed after this long unless the setting
// `max_recording_minutes` says otherwise.
inline constexpr double kDefaultMaxRecordingMinutes = 10;

// The machine's facilities that a dictation uses; empty members are missing facilities.
struct DictationDeps {
  std::shared_ptr<AudioSystem> audio;   // PortAudio
  std::shared_ptr<Keyboard> keyboard;   // the paste keystroke
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<MacFacade> mac;       // macOS only
  std::string platform;                 // "linux", "darwin", "win32"
  // The desktop lets no program press keys for another: a dictation only puts its text on
  // the clipboard, and the pill and status ask the user to paste.
  bool clipboard_only = false;
};

// What the pill and status say when the text is on the clipboard and the user pastes.
inline const std::string kCopiedOnly = "Copied \xE2\x80\x94 press Ctrl+V";
// How long that pill stays unless a new recording starts.
inline constexpr std::chrono::milliseconds kCopiedPillTime{2000};

class DictationSession {
 public:
  DictationSession(DictationDeps deps, SpeechHolder& speech, TextRewriter& rewriter, Settings& config,
                   UserSurface& surface);
  ~DictationSession();
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  // Starts a recording, or hands the running one to a dictation worker. Ignored while a
  // worker is still closing the stream.
  void toggle();
  // Explicit halves of the toggle, for commands that say what they want: `start` does nothing
  // while recording or closing, `stop` nothing unless recording. Each reports whether it acted.
  bool start();
  bool stop();
  // Discards the running recording: nothing is recognised, pasted or added to the history;
  // the status says "Cancelled". Reports whether a recording was running.
  bool cancel();
  void start_recording();
  void audio_callback(const float* block, unsigned long frames);
  // The dictation worker: stops the stream, recognises, rewrites, pastes, records. Every
  // exit hides the pill, leaves the record button off and sets a status that says how it
  // ended; the text reaches the page and the history whatever the paste does.
  void stop_and_transcribe();
  // Reports whether it kept its last pill up for the user to read.
  bool deliver(const std::shared_ptr<AudioBuffer>& recording, std::chrono::steady_clock::time_point stop_began,
               const std::shared_ptr<LiveRecognizer>& live = nullptr);
  // Clipboard, then the paste keystroke; `on_clipboard` tells a failure of the keystroke
  // from one of the clipboard. Throws on either failure. Returns true when no keystroke may
  // reach other programs here (now): the text is on the clipboard and the user pastes.
  // `outcome` gets a short account for the dictation's log line.
  bool paste_text(const std::string& text, bool* on_clipboard = nullptr, std::string* outcome = nullptr);
  // The text to put on the clipboard: `text`, joined to the dictation pasted before it when
  // that went into a window of the same class (join_dictation).
  std::string join_to_last_paste(const std::string& text, const std::optional<std::string>& window_class,
                                 bool space_between);
  // Called once a text has reached its window (or the clipboard for the user to paste).
  void remember_paste(const std::optional<std::string>& window_class, const std::string& pasted);
  void show_pill(const std::string& text, const std::string& color);
  void hide_pill();
  // Keeps the pill up for kCopiedPillTime, or until a new recording starts.
  void linger_pill();
  void mac_restore_focus();
  // The page's last transcription, and the history entry.
  void show_transcription(const std::string& raw, const std::string& final_text,
                          const std::optional<std::string>& instruction_name);
  void append_history(const std::string& raw, const std::string& processed,
                      const std::optional<std::string>& instruction_name);

  // ---- input devices ---------------------------------------------------------------------
  Json devices();
  void set_device(int device_id);
  // The saved device when it is still there, else the default.
  void restore_device();

  // ---- state ---------------------------------------------------------------------------
  DictationDeps _deps;
  SpeechHolder& _speech;
  TextRewriter& _rewriter;
  Settings& _config;
  UserSurface& _surface;

  std::atomic<bool> _is_recording{false};
  std::atomic<bool> _is_closing{false};  // a dictation worker is closing the stream
  std::mutex _toggle_mu;                 // one toggle decision at a time
  std::shared_ptr<AudioBuffer> _audio_chunks;
  std::shared_ptr<InputStream> _stream;
  std::shared_ptr<LiveRecognizer> _live;  // recognises the running recording while it runs
  std::vector<std::shared_ptr<LiveRecognizer>> _live_cancelled;  // ending; dropped once ended
  std::shared_ptr<Keyboard> _keyboard;
  std::atomic<int> _input_device{-1};  // -1: the system default (nothing)
  std::atomic<int> _device_sample_rate{16000};
  std::shared_ptr<void> _prev_active_app;  // macOS: the remembered application
  // Told when a recording starts (true) and when it ends, stopped or cancelled (false).
  std::function<void(bool recording)> _on_recording;

  // The live input level and the count of captured blocks of the running recording, written
  // by the capture callback; one for the session's life, reset by each recording.
  struct CaptureMeter {
    std::atomic<float> peak_rms{0};
    std::atomic<std::uint64_t> blocks{0};
  };
  const std::shared_ptr<CaptureMeter> _meter = std::make_shared<CaptureMeter>();
  void recording_changed(bool recording);
  // The start or stop tone, when the user wants them; played on a thread of its own.
  void play_cue(bool start);
  // The pill's elapsed time and input level; the cap timer calls it while recording.
  void show_meter(double seconds);

  // The last text put on the clipboard for a paste, and the class of the window it went to.
  struct LastPaste {
    std::optional<std::string> window_class;
    std::string text;
  };
  std::mutex _last_paste_mu;
  std::optional<LastPaste> _last_paste;

  // The recording cap: one timer thread for the session's life, armed by each recording.
  double cap_minutes() const;
  void arm_cap();
  void clear_cap();
  void cap_loop();
  void stop_at_cap(std::uint64_t id);
  std::mutex _cap_mu;
  std::condition_variable _cap_cv;
  std::uint64_t _cap_id = 0;  // the armed recording
  std::optional<std::chrono::steady_clock::time_point> _cap_deadline;
  std::chrono::steady_clock::time_point _cap_warn_at;
  std::chrono::steady_clock::time_point _meter_next;
  std::chrono::steady_clock::time_point _recording_began;
  bool _cap_warned = false;
  bool _cap_stop = false;
  std::thread _cap_timer;  // last: started when everything above exists
};

}  // namespace vesk
