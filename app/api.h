#pragma once

// The host object: the one object whose public operations the settings page calls. It holds
// all mutable state of the program. Fields keep the names of the design (leading underscore:
// never reachable from the page). Each area's operations are implemented in its own file
// (app/api_shell.cpp, dictation/api_speech.cpp, ...).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json_text.h"
#include "core/platform_facades.h"

namespace vesk {

class OverlayPill;       // overlay/overlay.h
class SpeechModel;       // dictation/recognizer.h
class PostProcessor;     // postprocess/llm.h
class InputStream;       // dictation/audio.h
class AudioSystem;       // dictation/audio.h
struct DownloadTables;   // models/downloads.h
class InstructionSet;    // postprocess/instructions.h

// Captured blocks of one recording. The capture callback appends; the dictation worker takes
// the whole buffer for itself when it closes the stream.
// Captured blocks of one recording at the rate its stream was opened with. Only the capture
// callback appends, and only while the stream runs; the dictation worker reads the blocks
// after it has stopped the stream.
struct AudioBuffer {
  int rate = 16000;
  std::vector<std::vector<float>> blocks;
};

// Everything the host object needs from outside the program, so that tests can run it with
// fakes at the edge of the machine. Start-up wires the real ones.
struct ApiDeps {
  std::shared_ptr<AudioSystem> audio;        // PortAudio
  std::shared_ptr<Keyboard> keyboard;        // synthetic keyboard (XTest)
  std::shared_ptr<Clipboard> clipboard;      // clipboard writer
  std::shared_ptr<BrowserLauncher> browser;  // opens addresses in the default browser
  std::shared_ptr<MacFacade> mac;            // AppKit and accessibility (macOS only)
  // Grabs the global hotkey and starts its listener, which calls `on_press` on its own thread
  // at every press. Throws with a message for the user when the grab fails (the combination
  // is held by another program, or there is no display). Empty: no global hotkey.
  std::function<void(std::function<void()> on_press)> start_hotkey;
  // Builds a speech model from a model folder; device "cpu"/"cuda", compute "int8"/"float16".
  std::function<std::shared_ptr<SpeechModel>(const std::string& dir, const std::string& device,
                                             const std::string& compute_type)>
      load_speech_model;
  // Builds a post-processor from a GGUF file; gpu_layers -1 (all) or 0.
  std::function<std::shared_ptr<PostProcessor>(const std::string& path, int gpu_layers)>
      load_post_processor;
  // The CUDA probe; nothing means the probe facility is missing.
  std::function<bool()> cuda_probe;
  // Platform name override for tests of platform branches ("" = this build's platform).
  std::string platform;
};

// Fills every empty member of `deps` with the program's real implementation where vesk_core
// has one (speech model loader, post-processor loader, CUDA probe, PortAudio).
void complete_core_deps(ApiDeps& deps);

class Api {
 public:
  explicit Api(ApiDeps deps = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // ---- window controls ---------------------------------------------------------------
  Json start_drag();
  Json minimize_window();
  [[noreturn]] Json close_window();

  // ---- dictation controller ----------------------------------------------------------
  Json toggle_recording();

  // ---- speech recognition ------------------------------------------------------------
  Json get_config();
  Json get_installed_models();
  bool is_model_installed(const std::string& name) const;
  Json get_languages();
  Json set_language(const Json& code);
  Json set_model(const std::string& model_name);

  // ---- audio input devices -----------------------------------------------------------
  Json get_devices();
  Json set_device(int device_id);

  // ---- history -----------------------------------------------------------------------
  Json get_history();
  Json clear_history();

  // ---- instructions ------------------------------------------------------------------
  Json save_llm_instruction(const std::string& id, const std::string& name, const std::string& text);
  Json add_llm_instruction();
  Json delete_llm_instruction(const std::string& id);
  Json set_active_instruction(const Json& id);

  // ---- post-processor ----------------------------------------------------------------
  Json get_llm_config();
  Json set_process_enabled(const Json& enabled);
  Json set_llm_model(const std::string& name);
  bool is_llm_installed(const std::string& name) const;

  // ---- downloads ---------------------------------------------------------------------
  Json get_download_status();
  Json get_all_models();
  Json download_model_start(const std::string& name);
  Json delete_model(const std::string& name);
  Json get_all_llm_models();
  Json download_llm_start(const std::string& name);
  Json delete_llm_model(const std::string& name);
  Json cancel_download(const std::string& name);

  // ---- service -----------------------------------------------------------------------
  Json get_version();
  Json check_update();
  Json open_download_page();
  Json send_feedback(const Json& stars, const Json& comment);

  // ---- used by the program's own threads only ----------------------------------------
  void on_loaded();
  void _eval_settings(const std::string& script);
  void _update_settings_status(const std::string& text, const std::string& color);
  void _update_settings_transcription(const std::string& raw, const std::string& final_text,
                                      const std::optional<std::string>& instruction_name);
  void _update_settings_btn(bool recording);
  void _request_accessibility();
  void _start_hotkey();  // registers the global hotkey (start-up step 8)
  // Why the global hotkey could not be registered; empty when it works. Shown by on_loaded.
  std::string _hotkey_failure;
  void _show_hotkey_failure();
  void _start_recording();
  void _audio_callback(const float* block, unsigned long frames);
  void _stop_and_transcribe();
  void _show_overlay(const std::string& text, const std::string& color);
  void _hide_overlay();
  void _paste_text(const std::string& text);
  void _mac_restore_focus();
  void _load_model(const std::optional<std::string>& model_name);
  void _load();  // the start-up loading task
  std::optional<std::string> _transcribe();
  std::optional<std::string> _transcribe(std::shared_ptr<AudioBuffer> chunks, int sample_rate);
  std::optional<Json> _get_active_instruction();
  void _load_llm_model(const std::string& name);
  void _restore_device();  // the input-device restore of the page-loaded sequence
  void _append_history(const std::string& raw, const std::string& processed,
                       const std::optional<std::string>& instruction_name);
  std::string _ready_status() const;
  const std::string& platform() const { return _platform; }

  // Windows (set by start-up; a page callback with no window does nothing).
  void _set_settings_window(std::shared_ptr<PageWindow> w);
  void _set_overlay_window(std::shared_ptr<OverlayPill> o);

  // ---- fields, in construction order -------------------------------------------------
  ApiDeps _deps;
  std::string _platform;

  // Speech model. The loaded model is shared: a recognition keeps the model it started with.
  std::atomic<std::shared_ptr<SpeechModel>> _model_obj;
  mutable std::mutex _model_mu;  // guards the three texts below
  std::optional<std::string> _model_name;
  std::optional<std::string> _device_name;
  std::optional<std::string> _compute_type;

  // Recording.
  std::atomic<bool> _is_recording{false};
  std::atomic<bool> _is_closing{false};  // a dictation worker is closing the stream
  std::mutex _toggle_mu;                 // one toggle decision at a time
  std::shared_ptr<AudioBuffer> _audio_chunks;
  std::shared_ptr<InputStream> _stream;
  std::shared_ptr<Keyboard> _keyboard;
  std::atomic<int> _input_device{-1};  // -1: the system default (nothing)
  std::atomic<int> _device_sample_rate{16000};
  std::string _initial_prompt;

  std::shared_ptr<PageWindow> _settings_window;
  std::shared_ptr<OverlayPill> _overlay_window;
  std::shared_ptr<void> _prev_active_app;  // macOS: the remembered application

  // Downloads: one lock over both tables and every record in them.
  std::shared_ptr<DownloadTables> _downloads;  // shared with the running jobs

  bool _has_cuda = false;
  Settings _config;
  mutable std::mutex _language_mu;
  Json _language;  // the stored value, used as it is

  std::atomic<std::shared_ptr<PostProcessor>> _llm_obj;
  mutable std::mutex _llm_mu;  // guards _llm_model_name
  std::optional<std::string> _llm_model_name;
  std::unique_ptr<InstructionSet> _instructions;  // the list and the active id
  std::atomic<bool> _process_enabled{false};
  Json _process_enabled_value;  // as stored, reported to the page

 private:
  mutable std::mutex _windows_mu;
};

}  // namespace vesk
