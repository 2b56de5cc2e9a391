// The dictation controller (hotkey toggles, capture, the dictation worker) and text delivery.
#include <chrono>
#include <thread>

#include "app/api.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/threads.h"
#include "dictation/audio.h"
#include "overlay/overlay.h"
#include "postprocess/llm.h"

namespace vesk {

// Two flags decide what a toggle does: idle starts a recording in this call, recording hands the
// stop to a worker, closing drops the toggle. The lock makes simultaneous toggles take turns, so
// two of them cannot both start a recording.
Json Api::toggle_recording() {
  std::lock_guard lock(_toggle_mu);
  // While a dictation worker is still closing the stream, a toggle is ignored.
  if (_is_closing) return nullptr;
  if (_is_recording) {
    // Set before the worker starts, so a quick second toggle cannot launch another worker for the
    // same stream.
    _is_closing = true;
    start_thread("dictation", [this] { _stop_and_transcribe(); });
    return nullptr;
  }
  _start_recording();
  return nullptr;
}

// Sets _is_recording only once the stream runs. A missing model or a microphone failure is shown
// as a status and leaves the flag clear, so the next toggle tries again.
void Api::_start_recording() {
  if (!_model_obj.load()) {
    _update_settings_status("No model loaded \xE2\x80\x94 install one first", "red");
    return;
  }
  if (_platform == "darwin" && _deps.mac) {
    try {
      // Read before the pill is shown, so that _mac_restore_focus can bring this application back
      // to the front for the paste.
      _prev_active_app = _deps.mac->frontmost_application();
    } catch (...) {
      _prev_active_app = nullptr;
    }
  }
  // Each recording gets a buffer of its own, shared with its callback. The worker may still be
  // transcribing the previous one when a new recording starts.
  auto buffer = std::make_shared<AudioBuffer>();
  const int device = _input_device.load();
  // Kept with the samples: choosing another device during the recording changes
  // _device_sample_rate but not the rate these blocks were captured at.
  buffer->rate = _device_sample_rate.load();
  _audio_chunks = buffer;

  std::shared_ptr<InputStream> stream;
  try {
    if (!_deps.audio) throw std::runtime_error("No audio system available");
    // A negative index stands for the system default, which open_input expects as an empty
    // optional: -1 becomes nullopt, 3 stays 3.
    stream = _deps.audio->open_input(device < 0 ? std::nullopt : std::optional<int>(device),
                                     buffer->rate,
                                     [buffer](const float* samples, unsigned long frames) {
                                       buffer->blocks.emplace_back(samples, samples + frames);
                                     });
    _stream = stream;
    stream->start();
  } catch (const std::exception& e) {
    // Null when open_input itself threw; set when the stream opened but start failed, and then it
    // still has to be closed.
    if (stream) {
      try { stream->close(); } catch (...) {}
    }
    _stream = nullptr;
    log_api().error("Mic error: %s", e.what());
    _update_settings_status(std::string("Mic error: ") + e.what(), "red");
    return;
  }
  _is_recording = true;
  try {
    log_api().info("Recording started (device=%s, rate=%s)",
                   device < 0 ? std::string("None") : std::to_string(device), buffer->rate);
    _show_overlay("Recording...", "red");
    _update_settings_status("Recording...", "red");
    _update_settings_btn(true);
  } catch (...) {
    // Never leave a stream running unseen, nor the flag set without a stream.
    try { stream->stop(); stream->close(); } catch (...) {}
    _stream = nullptr;
    _is_recording = false;
    throw;
  }
}

void Api::_audio_callback(const float* block, unsigned long frames) {
  _audio_chunks->blocks.emplace_back(block, block + frames);
}

namespace {
// Whole milliseconds with the fraction dropped: 1999 microseconds give 1. The steady clock is
// unaffected by changes to the wall clock.
int elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}
}  // namespace

// Body of the "dictation" thread. It closes the stream, recognises the recording, passes the text
// through the LLM if one is loaded and an instruction is active, and pastes the result. The flags
// are released right after the close, so recognition does not block the next recording.
void Api::_stop_and_transcribe() {
  // Take the recording for this worker: a new one may start as soon as the stream is closed.
  std::shared_ptr<InputStream> stream = _stream;
  std::shared_ptr<AudioBuffer> recording = _audio_chunks;
  const auto stop_began = std::chrono::steady_clock::now();
  try {
    if (stream) {
      stream->stop();
      stream->close();
    }
  } catch (...) {
    // The flags are cleared on failure too: with _is_closing left set, toggle_recording would
    // ignore each later toggle.
    _stream = nullptr;
    _is_recording = false;
    _is_closing = false;
    throw;
  }
  _stream = nullptr;
  _is_recording = false;
  // Cleared last: until then toggles are ignored, so none can start a recording whose _stream or
  // _is_recording the two lines above would wipe out.
  _is_closing = false;

  _show_overlay("Transcribing...", "yellow");
  _update_settings_status("Transcribing...", "yellow");
  _update_settings_btn(false);

  const auto recognition_began = std::chrono::steady_clock::now();
  // Uses the local buffer and its own rate, because _audio_chunks may already belong to a newer
  // recording.
  const std::optional<std::string> raw = _transcribe(recording, recording->rate);
  log_api().info("Recognition took %d ms (stream close %d ms)", elapsed_ms(recognition_began),
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      recognition_began - stop_began)
                                      .count()));
  if (raw) {
    log_api().info("Transcription complete (%d chars)", count_chars(*raw));
    // The recognised text is the fallback: it stays when processing is off, the instruction is
    // blank, the LLM throws or its answer is blank.
    std::string processed = *raw;
    std::optional<std::string> instruction_name;
    const std::optional<Json> active = _get_active_instruction();
    std::shared_ptr<PostProcessor> llm = _llm_obj.load();
    if (_process_enabled && llm && active) {
      const Json text = active->value("text", Json(""));
      const std::string instruction = text.is_string() ? text.get<std::string>() : "";
      if (!is_blank(instruction)) {
        _show_overlay("Processing...", "yellow");
        _update_settings_status("Processing...", "");
        try {
          const std::string result = llm->process(*raw, instruction);
          if (!is_blank(result)) {
            processed = result;
            const Json name = active->value("name", Json(nullptr));
            // A name that is not a string is written as JSON, so a missing one becomes "null".
            instruction_name = name.is_string() ? name.get<std::string>() : name.dump();
            log_api().info("LLM processed (%d chars -> %d chars)", count_chars(*raw),
                           count_chars(processed));
          }
        } catch (const std::exception& e) {
          // A failed LLM call costs only the rewriting; the recognised text is still pasted below.
          log_api().error("LLM processing failed: %s", e.what());
          _update_settings_status(std::string("LLM failed \xE2\x80\x94 ") + e.what(), "yellow");
        }
      }
    }
    _paste_text(processed);
    _update_settings_transcription(*raw, processed, instruction_name);
    _update_settings_status("Ready", "green");
    _mac_restore_focus();
  } else {
    log_api().info("No speech detected");
    _update_settings_status("No speech detected", "");
  }
  _hide_overlay();
}

// The pointer is copied under the lock and used after its release: the pill's methods run without
// holding _windows_mu, and the copy keeps the pill alive if the member is replaced meanwhile.
void Api::_show_overlay(const std::string& text, const std::string& color) {
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(_windows_mu);
    pill = _overlay_window;
  }
  if (!pill) return;
  pill->update(text, color);
  pill->show();
  // Gives the focus back to the user's application in case showing the pill took it.
  _mac_restore_focus();
}

void Api::_hide_overlay() {
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(_windows_mu);
    pill = _overlay_window;
  }
  if (!pill) return;
  pill->hide();
  _mac_restore_focus();
}

void Api::_paste_text(const std::string& text) {
  if (!_deps.clipboard) throw std::runtime_error("No clipboard available");
  if (!_keyboard) throw std::runtime_error("No synthetic keyboard available");
  const auto began = std::chrono::steady_clock::now();
  // Must come before the keystroke, which pastes whatever the clipboard holds at that moment.
  _deps.clipboard->set_text(text);
  const int clipboard_ms = elapsed_ms(began);
  if (_platform == "darwin" && _prev_active_app) {
    _mac_restore_focus();
    // Activation needs a moment to take effect; a chord sent too early could reach the wrong
    // window. Without an application to restore, the shorter pause below is used.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto keys_began = std::chrono::steady_clock::now();
  _keyboard->paste_chord(_platform == "darwin" ? "cmd" : "ctrl", "v");
  log_api().info("Pasted (clipboard %d ms, keystroke %d ms)", clipboard_ms, elapsed_ms(keys_began));
}

// Best effort: errors are swallowed, because a failed activation must not stop the paste or the
// pill's update that called it.
void Api::_mac_restore_focus() {
  if (_platform != "darwin" || !_prev_active_app || !_deps.mac) return;
  try {
    _deps.mac->activate(_prev_active_app, 2);
  } catch (...) {
  }
}

}  // namespace vesk
