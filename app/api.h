#pragma once

#include <chrono>

// The host object: the one object whose public operations the settings page calls. It owns
// one object per feature and the two windows; each page operation forwards to its feature.
// Members with a leading underscore are never reachable from the page.

#include <atomic>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/page_and_pill.h"
#include "core/config.h"
#include "core/json_text.h"
#include "core/platform_facades.h"
#include "dictation/hotkey_actions.h"
#include "dictation/session.h"
#include "dictation/speech.h"
#include "models/folder_watch.h"
#include "models/model_store.h"
#include "postprocess/processing.h"
#include "service/service.h"

namespace vesk {

// How long "Paste again" waits after minimising the settings window, for the focus to reach
// the application under it.
inline constexpr std::chrono::milliseconds kPasteAgainFocusWait{400};

class OverlayPill;  // overlay/overlay.h

// Everything the host object needs from outside the program, so that tests can run it with
// fakes at the edge of the machine. Start-up wires the real ones.
struct ApiDeps {
  std::shared_ptr<AudioSystem> audio;        // PortAudio
  std::shared_ptr<Keyboard> keyboard;        // synthetic keyboard (XTest, Wayland virtual keyboard)
  std::shared_ptr<Clipboard> clipboard;      // clipboard writer
  bool clipboard_only = false;               // no keystroke on this desktop: the user pastes
  std::shared_ptr<BrowserLauncher> browser;  // opens addresses in the default browser
  std::shared_ptr<MacFacade> mac;            // AppKit and accessibility (macOS only)
  std::shared_ptr<MediaPlayers> media;       // the desktop's media players (MPRIS); empty: none
  std::shared_ptr<FocusedField> focus;       // the focused object on the accessibility bus; empty: none
  // Grabs a global hotkey combination (core/hotkey_combo.h) and starts its listener, which
  // reports presses, releases and Escape on its own thread; the result also changes the
  // combination later. Throws with a message for the user when the grab fails (the
  // combination is held by another program, there is no such key, or no display). Empty: no
  // global hotkey.
  HotkeyActions::Starter start_hotkey;
  // Grabs the language hotkey the same way; empty: start_hotkey does.
  HotkeyActions::Starter start_language_hotkey;
  // Builds a speech model from a model folder; device "cpu" or a GPU's id, compute
  // "int8"/"float16".
  SpeechModelLoader load_speech_model;
  // Builds a post-processor from a GGUF file; gpu_layers -1 (all, on the GPU given) or 0.
  PostProcessorLoader load_post_processor;
  // The CUDA probe; nothing means the probe facility is missing.
  std::function<bool()> cuda_probe;
  // The GPUs that recognition and the language model may run on; nothing means none.
  std::function<std::vector<ComputeDevice>()> gpu_probe;
  // Platform name override for tests of platform branches ("" = this build's platform).
  std::string platform;
  // How the global hotkey and the paste reach other applications on this desktop, in the
  // words of the About tab (start-up sets them for the methods it chose).
  std::string hotkey_method;
  std::string paste_method;
  // The words of hotkey_method for the combination the user chose (its label with the
  // modifiers' full names, "Control+Shift+F9"); empty: hotkey_method as it is.
  std::function<std::string(const std::string& combination)> hotkey_method_for;
  // Where the method can change while the program runs (the desktop portal's approval), what
  // it is now; these win over the two lines above.
  std::function<std::string()> live_hotkey_method;
  std::function<std::string()> live_paste_method;
  // What the desktop asks the user now (its consent dialogs), in the page's words; "" none.
  std::function<std::string()> live_desktop_asking;
  // Whether the desktop may be asked again for what it refused, and the asking (false:
  // nothing to ask).
  std::function<bool()> live_desktop_can_ask_again;
  std::function<bool()> ask_desktop_again;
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
  // Ends the program, or hides the window when the user keeps VESK running in the background.
  Json close_window();
  // Ends the program also when it keeps running with its window closed (the page's Quit).
  Json quit_app();
  // Keeping VESK running with the window closed, and starting it at login (app/background.h).
  Json get_background_options();
  Json set_background_option(const std::string& name, const Json& value);

  // ---- dictation controller ----------------------------------------------------------
  Json toggle_recording();
  Json cancel_recording();
  // The hotkey, its mode and the other dictation preferences; changing them.
  Json get_dictation_options();
  Json set_dictation_option(const std::string& name, const Json& value);
  Json set_hotkey(const std::string& combo);
  // The hotkey that switches between the ticked languages; "" for none.
  Json set_language_hotkey(const std::string& combo);
  // The dictionary and the replacements as the files hold them now (read again, so a hand
  // edit shows); storing what the page edited, which the next dictation uses.
  Json get_your_words();
  Json save_your_words(const Json& terms, const Json& replacements);

  // ---- speech recognition ------------------------------------------------------------
  Json get_config();
  Json get_installed_models();
  bool is_model_installed(const std::string& name) const;
  Json get_languages();
  Json set_language(const Json& code);
  Json set_model(const std::string& model_name);
  // Where recognition and the language model run: "auto", "cpu" or a GPU's id from
  // get_config's `compute_devices`. Loaded models move there at once; returns the ready
  // status, or {"error"} when the speech model could not be loaded again.
  Json set_compute_device(const std::string& choice);

  // ---- audio input devices -----------------------------------------------------------
  Json get_devices();
  Json set_device(int device_id);

  // ---- history -----------------------------------------------------------------------
  Json get_history();
  // Clears the history and the recording kept for Retry.
  Json clear_history();
  // The entry with this timestamp pasted again into the application under the settings
  // window (which is minimised for it); {"ok": true} once it is under way.
  Json paste_history_entry(const std::string& timestamp);
  // {"kept": true} while the newest entry's recording is kept for Retry.
  Json get_last_recording();
  Json retry_last_recording();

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
  // The voice-activity model (ModelStore::voice_activity), its download, and the models folder
  // opened in the file manager.
  Json get_voice_activity();
  Json download_voice_activity();
  Json open_models_folder();

  // ---- service -----------------------------------------------------------------------
  Json get_version();
  // {"hotkey": ..., "paste": ..., "asking": ...}: how the hotkey and the paste work on this
  // desktop, and what the desktop asks the user now ("" nothing).
  Json get_desktop_methods();
  Json ask_desktop_again();
  // Pushes the desktop's methods into the page (setDesktopMethods) when they changed; any
  // thread.
  void _desktop_changed();
  Json check_update();
  Json open_download_page();
  Json send_feedback(const Json& stars, const Json& comment);

  // ---- start-up and the program's own threads ----------------------------------------
  void on_loaded();            // the page-loaded sequence
  void _load();                // the start-up loading task
  // After a change that the user made in the models folder by hand (and once at the start,
  // when the start-up load has the models in hand): folders that cannot be used are told in
  // the log, a first usable model is loaded, the voice-activity model is provided, and the
  // page lists the models again.
  void _models_folder_changed(bool at_start = false);
  void _start_hotkey();        // registers the global hotkey (start-up step 8)
  void _show_hotkey_failure();
  void _request_accessibility();
  // The status after a speech model failed to load; the log records the reason.
  void _show_load_failure(const std::string& model_name, const std::string& reason);
  // The ready status, yellow when the chosen GPU failed and the model runs on the CPU.
  void _show_ready();
  // Windows (set by start-up; a page callback with no window does nothing).
  void _set_settings_window(std::shared_ptr<PageWindow> w);
  void _set_overlay_window(std::shared_ptr<OverlayPill> o);
  const std::string& platform() const { return _platform; }
  // Whether closing the settings window only hides it (the "keep_running" setting).
  bool _keeps_running() const;

  // Forwarders kept for the program's own callers and the tests.
  void _eval_settings(const std::string& script) { _windows.page_script(script); }
  void _update_settings_status(const std::string& text, const std::string& color) { _windows.status(text, color); }
  void _update_settings_btn(bool recording) { _windows.record_button(recording); }
  void _update_settings_transcription(const std::string& raw, const std::string& final_text,
                                      const std::optional<std::string>& instruction_name) {
    _dictation.show_transcription(raw, final_text, instruction_name);
  }
  void _append_history(const std::string& raw, const std::string& processed,
                       const std::optional<std::string>& instruction_name) {
    _dictation.append_history(raw, processed, instruction_name);
  }
  void _restore_device() { _dictation.restore_device(); }
  std::string _ready_status() const { return _speech.ready_status(); }
  void _load_llm_model(const std::string& name) { _processing.load(name); }
  std::optional<std::string> _transcribe() {
    return _speech.transcribe(_dictation._audio_chunks, _dictation._device_sample_rate.load());
  }
  std::optional<std::string> _transcribe(std::shared_ptr<AudioBuffer> chunks, int sample_rate) {
    return _speech.transcribe(chunks, sample_rate);
  }

  // ---- members, in construction order ------------------------------------------------
  ApiDeps _deps;
  std::string _platform;
  bool _has_cuda = false;
  Settings _config;               // the settings file, shared by every feature
  ComputeChoice _compute;         // the GPUs and the user's choice among them
  Windows _windows;               // the settings page and the pill
  SpeechHolder _speech;           // the loaded speech model and the language
  PostProcessing _processing;     // the language model and the instructions
  DictationSession _dictation;    // recording, the dictation worker, input devices
  HotkeyActions _hotkeys;         // what the global hotkey does, and which one it is
  ModelStore _models;             // catalogues, downloads, deletion
  ServiceClient _service;         // update check and feedback
  std::string _hotkey_failure;    // why the global hotkey could not be registered
  std::mutex _desktop_mu;         // guards what the page was last told about the desktop
  Json _desktop_shown;
  std::thread _startup_load;      // loads the chosen models after the page (joined on destruction)
  std::atomic<bool> _startup_loading{false};
  std::set<std::string> _told_folders;  // the unusable folders already in the log, with why
  // Follows the models folder from the page's load on; declared last, so it stops first.
  std::unique_ptr<ModelFolderWatch> _models_watch;
};

}  // namespace vesk
