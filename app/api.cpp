#include "app/api.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/logging.h"
#include "core/jsstr.h"
#include "core/platform_name.h"
#include "core/threads.h"
#include "dictation/audio.h"
#include "dictation/portaudio_system.h"
#include "dictation/recognizer.h"
#include "dictation/whisper_speech.h"
#include "models/downloads.h"
#include "overlay/overlay.h"
#include "postprocess/instructions.h"
#include "postprocess/llm.h"
#include "postprocess/llm_processor.h"

namespace vesk {

namespace {

bool probe_cuda(const ApiDeps& deps) {
  if (!deps.cuda_probe) return false;  // no probe facility: no CUDA
  try {
    return deps.cuda_probe();
  } catch (...) {
    return false;
  }
}

}  // namespace

Api::Api(ApiDeps deps)
    : _deps(std::move(deps)),
      _platform(_deps.platform.empty() ? PLATFORM : _deps.platform),
      _audio_chunks(std::make_shared<AudioBuffer>()),
      _keyboard(_deps.keyboard),
      _initial_prompt(load_dictionary()),
      _downloads(std::make_unique<DownloadTables>()),
      _has_cuda(probe_cuda(_deps)),
      _config(load_config()) {
  _language = _config.contains("language") ? _config.get("language") : Json("en");
  _instructions = std::make_unique<InstructionSet>(_config);
  tidy_model_folders();
  if (_config.contains("process_enabled")) {
    _process_enabled_value = _config.get("process_enabled");
  } else {
    _process_enabled_value = false;
  }
  const Json& v = _process_enabled_value;
  _process_enabled = !(v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                       (v.is_number() && v.get<double>() == 0) ||
                       (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                       ((v.is_array() || v.is_object()) && v.empty()));
}

Api::~Api() = default;

void Api::_set_settings_window(std::shared_ptr<PageWindow> w) {
  std::lock_guard lock(_windows_mu);
  _settings_window = std::move(w);
}

void Api::_set_overlay_window(std::shared_ptr<OverlayPill> o) {
  std::lock_guard lock(_windows_mu);
  _overlay_window = std::move(o);
}

// ---- page callbacks ----------------------------------------------------------------------

void Api::_eval_settings(const std::string& script) {
  std::shared_ptr<PageWindow> w;
  {
    std::lock_guard lock(_windows_mu);
    w = _settings_window;
  }
  if (w) w->evaluate_script(script);
}

void Api::_update_settings_status(const std::string& text, const std::string& color) {
  _eval_settings("setStatus(" + js_str(text) + ", " + js_str(color) + ")");
}

void Api::_update_settings_transcription(const std::string& raw, const std::string& final_text,
                                         const std::optional<std::string>& instruction_name) {
  _eval_settings("setTranscription(" + js_str(raw) + ", " + js_str(final_text) + ", " +
                 js_str(instruction_name) + ")");
  _append_history(raw, final_text, instruction_name);
}

void Api::_update_settings_btn(bool recording) {
  _eval_settings(std::string("setRecordingState(") + (recording ? "true" : "false") + ")");
}

// ---- window controls ---------------------------------------------------------------------

Json Api::start_drag() {
  // The toolkit's drag-anywhere moves the window on Linux and macOS; the Windows drag loop
  // lives with the Windows build.
  return nullptr;
}

Json Api::minimize_window() {
  std::shared_ptr<PageWindow> w;
  {
    std::lock_guard lock(_windows_mu);
    w = _settings_window;
  }
  if (w) w->minimize();
  return nullptr;
}

Json Api::close_window() {
  log_api().info("User closed window");
  std::_Exit(0);
}

// ---- start-up ----------------------------------------------------------------------------

void Api::_request_accessibility() {
  try {
    const Json granted = _config.get("accessibility_granted");
    const bool set = !(granted.is_null() || (granted.is_boolean() && !granted.get<bool>()) ||
                       (granted.is_number() && granted.get<double>() == 0) ||
                       (granted.is_string() && granted.get_ref<const std::string&>().empty()) ||
                       ((granted.is_array() || granted.is_object()) && granted.empty()));
    if (set) return;
    if (!_deps.mac) return;  // the system function is unavailable: end in silence
    if (!_deps.mac->is_process_trusted(false)) _deps.mac->is_process_trusted(true);
    _config.set("accessibility_granted", true);
  } catch (...) {
    // Any failure ends the prompt in silence.
  }
}

void Api::_start_hotkey() {
  if (!_deps.start_hotkey) return;
  try {
    _deps.start_hotkey([this] { toggle_recording(); });
  } catch (const std::exception& e) {
    // The app goes on without it: the page's record button still toggles.
    _hotkey_failure = e.what();
    log_api().warning("Global hotkey unavailable: %s", e.what());
  }
}

void Api::_show_hotkey_failure() {
  if (_hotkey_failure.empty()) return;
  // A line of its own under the status line, so the statuses that follow (model loading,
  // recording) do not overwrite it; the "or press ... anywhere" hint would now mislead.
  const std::string text = "The global hotkey is off: " + _hotkey_failure +
                           " \xE2\x80\x94 use the record button";
  _eval_settings(
      "(function(){var h=document.getElementById('hotkey-label');if(h&&h.parentNode)"
      "{h.parentNode.style.display='none';}"
      "var s=document.getElementById('status');var n=document.getElementById("
      "'hotkey-warning');if(!n){n=document.createElement('div');n.id='hotkey-warning';"
      "n.style.color='#e0b000';n.style.fontSize='12px';n.style.margin='4px 0';if(s&&s.parentNode)"
      "{s.parentNode.insertBefore(n,s.nextSibling);}else{document.body.appendChild(n);}}"
      "n.textContent=" + js_str(text) + ";})()");
}

void Api::on_loaded() {
  if (_platform == "darwin") {
    start_thread("accessibility", [this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      _request_accessibility();
    });
  }
  _show_hotkey_failure();
  _restore_device();
  const Json cfg = get_config();
  if (!cfg["model"].is_null()) {
    _update_settings_status("Loading " + cfg["model"].get<std::string>() + "...", "yellow");
    _eval_settings("document.getElementById('record-btn').disabled = true");
    start_thread("startup-load", [this] { _load(); });
  } else {
    _update_settings_status("No model installed \xE2\x80\x94 open settings to download one", "");
  }
}

}  // namespace vesk

namespace vesk {
void complete_core_deps(ApiDeps& deps) {
  if (!deps.load_speech_model) {
    deps.load_speech_model = [](const std::string& dir, const std::string& device, const std::string& compute) {
      return std::shared_ptr<SpeechModel>(load_whisper_model(dir, device, compute));
    };
  }
  if (!deps.cuda_probe) deps.cuda_probe = [] { return has_cuda_device(); };
  if (!deps.audio) {
    try {
      deps.audio = make_portaudio_system();
    } catch (const std::exception& e) {
      log_api().error("Audio system unavailable: %s", e.what());
    }
  }
  if (!deps.load_post_processor) deps.load_post_processor = load_llm_processor;
}
}  // namespace vesk
