#pragma once

// The dictation session: the hotkey's toggle, capture from the chosen input device, and the
// dictation worker that recognises, rewrites and delivers a finished recording.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/json_text.h"
#include "core/platform_facades.h"
#include "core/surface.h"
#include "dictation/audio.h"
#include "dictation/speech.h"
#include "postprocess/llm.h"

namespace vesk {

// The machine's facilities that a dictation uses; empty members are missing facilities.
struct DictationDeps {
  std::shared_ptr<AudioSystem> audio;   // PortAudio
  std::shared_ptr<Keyboard> keyboard;   // the paste keystroke
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<MacFacade> mac;       // macOS only
  std::string platform;                 // "linux", "darwin", "win32"
};

class DictationSession {
 public:
  DictationSession(DictationDeps deps, SpeechHolder& speech, TextRewriter& rewriter, Settings& config,
                   UserSurface& surface);

  // Starts a recording, or hands the running one to a dictation worker. Ignored while a
  // worker is still closing the stream.
  void toggle();
  void start_recording();
  void audio_callback(const float* block, unsigned long frames);
  // The dictation worker: stops the stream, recognises, rewrites, pastes, records.
  void stop_and_transcribe();
  void paste_text(const std::string& text);
  void show_pill(const std::string& text, const std::string& color);
  void hide_pill();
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
  std::shared_ptr<Keyboard> _keyboard;
  std::atomic<int> _input_device{-1};  // -1: the system default (nothing)
  std::atomic<int> _device_sample_rate{16000};
  std::shared_ptr<void> _prev_active_app;  // macOS: the remembered application
};

}  // namespace vesk
