#include "dictation/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/jsstr.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/threads.h"
#include "dictation/catalogue.h"
#include "dictation/cues.h"
#include "dictation/preferences.h"
#include "dictation/devices.h"
#include "dictation/history.h"

namespace vesk {

namespace {
// How often the pill's elapsed time and input level are brought up to date.
constexpr auto kMeterInterval = std::chrono::milliseconds(100);
// How long after the paste keystroke the earlier clipboard text is put back: the target
// reads the clipboard when it handles the keystroke, which may take a moment.
constexpr auto kClipboardRestoreDelay = std::chrono::milliseconds(500);
}  // namespace

DictationSession::DictationSession(DictationDeps deps, SpeechHolder& speech, TextRewriter& rewriter,
                                   Settings& config, UserSurface& surface)
    : _deps(std::move(deps)),
      _speech(speech),
      _rewriter(rewriter),
      _config(config),
      _surface(surface),
      _audio_chunks(std::make_shared<AudioBuffer>()),
      _keyboard(_deps.keyboard) {
  _cap_timer = std::thread([this] { cap_loop(); });
}

DictationSession::~DictationSession() {
  {
    std::lock_guard lock(_cap_mu);
    _cap_stop = true;
  }
  _cap_cv.notify_all();
  _cap_timer.join();
}

// ---- the recording cap --------------------------------------------------------------------

double DictationSession::cap_minutes() const {
  const Json v = _config.get("max_recording_minutes");
  if (v.is_number() && v.get<double>() > 0) return v.get<double>();
  return kDefaultMaxRecordingMinutes;
}

void DictationSession::arm_cap() {
  using namespace std::chrono;
  const auto cap = duration_cast<steady_clock::duration>(duration<double>(cap_minutes() * 60));
  // The warning comes half a minute before the end, or a quarter of the way from it.
  const auto lead = std::min<steady_clock::duration>(seconds(30), cap / 4);
  {
    std::lock_guard lock(_cap_mu);
    ++_cap_id;
    _cap_deadline = steady_clock::now() + cap;
    _cap_warn_at = *_cap_deadline - lead;
    _cap_warned = false;
    _recording_began = steady_clock::now();
    _meter_next = _recording_began + kMeterInterval;
  }
  _cap_cv.notify_all();
}

void DictationSession::clear_cap() {
  {
    std::lock_guard lock(_cap_mu);
    _cap_deadline.reset();
  }
  _cap_cv.notify_all();
}

void DictationSession::cap_loop() {
  using namespace std::chrono;
  std::unique_lock lock(_cap_mu);
  while (!_cap_stop) {
    if (!_cap_deadline) {
      _cap_cv.wait(lock);
      continue;
    }
    const auto now = steady_clock::now();
    const std::uint64_t id = _cap_id;
    if (now >= _meter_next && now < *_cap_deadline) {
      _meter_next = now + kMeterInterval;
      const double seconds = duration<double>(now - _recording_began).count();
      lock.unlock();
      show_meter(seconds);
      lock.lock();
      continue;
    }
    if (now >= *_cap_deadline) {
      _cap_deadline.reset();
      lock.unlock();
      stop_at_cap(id);
      lock.lock();
    } else if (!_cap_warned && now >= _cap_warn_at) {
      _cap_warned = true;
      const auto left = duration_cast<seconds>(*_cap_deadline - now + milliseconds(999)).count();
      lock.unlock();
      show_pill("Recording... stops in " + std::to_string(left) + " s", "red");
      lock.lock();
    } else {
      _cap_cv.wait_until(lock, std::min(_meter_next, _cap_warned ? *_cap_deadline : _cap_warn_at));
    }
  }
}

void DictationSession::stop_at_cap(std::uint64_t id) {
  std::lock_guard lock(_toggle_mu);
  {
    std::lock_guard cap(_cap_mu);
    if (id != _cap_id) return;  // that recording has ended already
  }
  if (!_is_recording || _is_closing) return;
  log_api().info("Recording reached its limit of %s minutes; transcribing", cap_minutes());
  _is_closing = true;
  start_thread("dictation", [this] { stop_and_transcribe(); });
}

namespace {
// Stops and closes a recording's stream; the failure's text, or nothing.
std::string close_stream(const std::shared_ptr<InputStream>& stream) {
  try {
    if (stream) {
      stream->stop();
      stream->close();
    }
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
  return {};
}
}  // namespace

void DictationSession::toggle() {
  std::lock_guard lock(_toggle_mu);
  // While a dictation worker is still closing the stream, a toggle is ignored.
  if (_is_closing) return;
  if (_is_recording) {
    _is_closing = true;
    start_thread("dictation", [this] { stop_and_transcribe(); });
    return;
  }
  start_recording();
}

bool DictationSession::start() {
  std::lock_guard lock(_toggle_mu);
  if (_is_closing || _is_recording) return false;
  start_recording();
  return _is_recording;
}

bool DictationSession::stop() {
  std::lock_guard lock(_toggle_mu);
  if (_is_closing || !_is_recording) return false;
  _is_closing = true;
  start_thread("dictation", [this] { stop_and_transcribe(); });
  return true;
}

bool DictationSession::cancel() {
  std::lock_guard lock(_toggle_mu);
  if (_is_closing || !_is_recording) return false;
  std::shared_ptr<InputStream> stream = _stream;
  clear_cap();
  const std::string stream_error = close_stream(stream);
  _stream = nullptr;
  // The recording is dropped unread; a stream that failed to stop may still write into it.
  _audio_chunks = std::make_shared<AudioBuffer>();
  if (_live) _live->cancel();
  _live_cancelled.push_back(std::move(_live));
  _is_recording = false;
  recording_changed(false);
  if (!stream_error.empty()) log_api().warning("Mic error while cancelling: %s", stream_error);
  log_api().info("Recording cancelled");
  _surface.record_button(false);
  _surface.status("Cancelled", "");
  hide_pill();
  return true;
}

void DictationSession::start_recording() {
  if (!_speech.has_model()) {
    _surface.status("No model loaded \xE2\x80\x94 install one first", "red");
    return;
  }
  if (_deps.platform == "darwin" && _deps.mac) {
    try {
      _prev_active_app = _deps.mac->frontmost_application();
    } catch (...) {
      _prev_active_app = nullptr;
    }
  }
  auto buffer = std::make_shared<AudioBuffer>();
  const int device = _input_device.load();
  buffer->rate = _device_sample_rate.load();
  _audio_chunks = buffer;
  const auto meter = _meter;
  meter->peak_rms = 0;
  meter->blocks = 0;
  std::erase_if(_live_cancelled, [](const auto& l) { return !l || l->ended(); });
  std::shared_ptr<LiveRecognizer> live = start_live_recognition(_speech, _config, buffer->rate);

  std::shared_ptr<InputStream> stream;
  try {
    if (!_deps.audio) throw std::runtime_error("No audio system available");
    stream = _deps.audio->open_input(device < 0 ? std::nullopt : std::optional<int>(device),
                                     buffer->rate,
                                     [buffer, meter, live](const float* samples, unsigned long frames) {
                                       buffer->blocks.emplace_back(samples, samples + frames);
                                       double sum = 0;
                                       for (unsigned long i = 0; i < frames; ++i) sum += double(samples[i]) * samples[i];
                                       const float rms = frames ? static_cast<float>(std::sqrt(sum / frames)) : 0.f;
                                       float seen = meter->peak_rms.load();
                                       while (rms > seen && !meter->peak_rms.compare_exchange_weak(seen, rms)) {
                                       }
                                       meter->blocks.fetch_add(1);
                                       if (live) live->push(samples, frames);
                                     });
    _stream = stream;
    stream->start();
  } catch (const std::exception& e) {
    if (stream) {
      try { stream->close(); } catch (...) {}
    }
    _stream = nullptr;
    log_api().error("Mic error: %s", e.what());
    _surface.status(std::string("Mic error: ") + e.what(), "red");
    return;
  }
  _is_recording = true;
  _live = live;
  arm_cap();
  try {
    log_api().debug("Recording started (device=%s, rate=%s)",
                   device < 0 ? std::string("None") : std::to_string(device), buffer->rate);
    show_pill("Recording...", "red");
    _surface.status("Recording...", "red");
    _surface.record_button(true);
    recording_changed(true);
    play_cue(true);
  } catch (...) {
    // Never leave a stream running unseen, nor the flag set without a stream.
    try { stream->stop(); stream->close(); } catch (...) {}
    _stream = nullptr;
    _is_recording = false;
    clear_cap();
    throw;
  }
}

void DictationSession::audio_callback(const float* block, unsigned long frames) {
  _audio_chunks->blocks.emplace_back(block, block + frames);
}

namespace {
// The sample rates a microphone may report; anything else is a failed reading.
constexpr double kMinDeviceRate = 1000;
constexpr double kMaxDeviceRate = 768000;

int elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// "4.2" for 67200 samples at 16000 Hz.
std::string format_seconds(size_t samples, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rate > 0 ? static_cast<double>(samples) / rate : 0.0);
  return text;
}
}  // namespace

void DictationSession::stop_and_transcribe() {
  // Take the recording for this worker: a new one may start as soon as the stream is closed.
  std::shared_ptr<InputStream> stream = _stream;
  std::shared_ptr<AudioBuffer> recording = _audio_chunks;
  std::shared_ptr<LiveRecognizer> live = std::move(_live);
  const auto stop_began = std::chrono::steady_clock::now();
  clear_cap();
  const std::string stream_error = close_stream(stream);
  _stream = nullptr;
  _is_recording = false;
  _is_closing = false;
  recording_changed(false);
  if (stream_error.empty()) play_cue(false);
  if (!stream_error.empty()) {
    // The stream may still be delivering into the recording: it is not read.
    log_api().error("Mic error while stopping: %s", stream_error);
    _surface.record_button(false);
    _surface.status("Mic error: " + stream_error, "red");
    hide_pill();
    return;
  }
  // Whatever happens below, the pill goes and the status says how the dictation ended.
  bool pill_lingered = false;
  try {
    pill_lingered = deliver(recording, stop_began, live);
  } catch (const std::exception& e) {
    log_api().error("Dictation failed: %s", e.what());
    _surface.status(std::string("Dictation failed \xE2\x80\x94 ") + e.what(), "red");
  } catch (...) {
    log_api().error("Dictation failed");
    _surface.status("Dictation failed", "red");
  }
  if (pill_lingered) {
    // A recording started while the pill lingered owns the pill now.
    std::lock_guard lock(_toggle_mu);
    if (!_is_recording) hide_pill();
    return;
  }
  hide_pill();
}

bool DictationSession::deliver(const std::shared_ptr<AudioBuffer>& recording,
                               std::chrono::steady_clock::time_point stop_began,
                               const std::shared_ptr<LiveRecognizer>& live) {
  show_pill("Transcribing...", "yellow");
  _surface.status("Transcribing...", "yellow");
  _surface.record_button(false);

  const auto recognition_began = std::chrono::steady_clock::now();
  std::optional<std::string> raw;
  try {
    raw = recognise_recording(_speech, live.get(), recording);
  } catch (const std::exception& e) {
    log_api().error("Transcription failed: %s", e.what());
    _surface.status(std::string("Transcription failed \xE2\x80\x94 ") + e.what(), "red");
    return false;
  }
  const int recognition_ms = elapsed_ms(recognition_began);
  const int close_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(recognition_began - stop_began).count());
  // Each dictation leaves one line in the log: what was heard, how long each step took, where
  // the text went (the steps' own lines are DEBUG).
  size_t samples = 0;
  for (const auto& block : recording->blocks) samples += block.size();
  std::string summary = format_log("Dictation: %s s of audio at %d Hz, recognition %d ms (stream close %d ms)",
                                   format_seconds(samples, recording->rate), recording->rate, recognition_ms,
                                   close_ms);
  if (!raw) {
    log_api().info("%s, no speech detected", summary);
    _surface.status("No speech detected", "");
    return false;
  }
  *raw = repair_utf8(*raw);
  summary += format_log(", %d chars", count_chars(*raw));
  std::string processed = *raw;
  std::optional<std::string> instruction_name;
  if (const std::optional<RewriteTask> task = _rewriter.rewrite_task()) {
    show_pill("Processing...", "yellow");
    _surface.status("Processing...", "");
    try {
      const std::string result = repair_utf8(task->llm->process(*raw, task->instruction));
      if (!is_blank(result)) {
        processed = result;
        instruction_name = task->name.is_string() ? task->name.get<std::string>() : task->name.dump();
        summary += format_log(", rewritten to %d chars", count_chars(processed));
      }
    } catch (const AnswerCutShort& e) {
      log_api().warning("LLM answer cut short, the text is kept as spoken: %s", e.what());
      _surface.status(std::string("LLM answer cut short \xE2\x80\x94 the text is kept as spoken (") + e.what() + ")",
                      "yellow");
    } catch (const std::exception& e) {
      log_api().error("LLM processing failed: %s", e.what());
      _surface.status(std::string("LLM failed \xE2\x80\x94 ") + e.what(), "yellow");
    }
  }
  // The text reaches the page and the history whatever the paste does.
  bool on_clipboard = false;
  bool user_pastes = false;
  std::string paste_error;
  std::string outcome;
  try {
    user_pastes = paste_text(processed, &on_clipboard, &outcome);
  } catch (const std::exception& e) {
    paste_error = e.what();
    outcome = "paste failed";
    log_api().error("Paste failed: %s", e.what());
  }
  log_api().info("%s, %s", summary, outcome);
  std::string history_error;
  try {
    show_transcription(*raw, processed, instruction_name);
  } catch (const std::exception& e) {
    history_error = e.what();
    log_api().error("History not written: %s", e.what());
  }
  const bool copied_only = paste_error.empty() && user_pastes;
  if (!paste_error.empty()) {
    std::string where;
    if (history_error.empty()) where = "the history";
    if (on_clipboard) where += where.empty() ? "on the clipboard" : " and on the clipboard";
    _surface.status("Paste failed \xE2\x80\x94 " + paste_error + (where.empty() ? "" : "; the text is in " + where),
                    "red");
  } else if (copied_only) {
    // Nothing was pasted: the user pastes, and the pill says so until they could have read it.
    _surface.status(history_error.empty() ? kCopiedOnly
                                          : kCopiedOnly + ", but the history was not written \xE2\x80\x94 " + history_error,
                    history_error.empty() ? "green" : "yellow");
    show_pill(kCopiedOnly, "green");
    linger_pill();
    mac_restore_focus();
    return true;
  } else if (!history_error.empty()) {
    _surface.status("Pasted, but the history was not written \xE2\x80\x94 " + history_error, "yellow");
  } else {
    _surface.status("Ready", "green");
  }
  mac_restore_focus();
  return false;
}

void DictationSession::linger_pill() {
  const auto until = std::chrono::steady_clock::now() + kCopiedPillTime;
  while (std::chrono::steady_clock::now() < until && !_is_recording) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void DictationSession::show_pill(const std::string& text, const std::string& color) {
  if (_surface.show_pill(text, color)) mac_restore_focus();
}

void DictationSession::hide_pill() {
  if (_surface.hide_pill()) mac_restore_focus();
}

bool DictationSession::paste_text(const std::string& text, bool* on_clipboard, std::string* outcome) {
  if (!_deps.clipboard) throw std::runtime_error("No clipboard available");
  const DictationPreferences prefs = DictationPreferences::read(_config);
  std::optional<std::string> earlier;
  if (prefs.restore_clipboard) {
    try {
      earlier = _deps.clipboard->get_text();
    } catch (const std::exception& e) {
      log_api().warning("The clipboard could not be read to restore it later: %s", e.what());
    }
  }
  const auto began = std::chrono::steady_clock::now();
  // Decided once, before anything is done: a keyboard waiting for the desktop's approval
  // may become ready half-way.
  const bool user_pastes = _deps.clipboard_only || (_keyboard && !_keyboard->can_type());
  // The focused window: for the terminal chord, and to tell a dictation into the window of the
  // one before.
  std::optional<std::string> window_class;
  if (_keyboard && _deps.platform != "darwin" && (prefs.terminal_paste || prefs.space_between)) {
    try {
      window_class = _keyboard->focused_window_class();
    } catch (const std::exception& e) {
      log_api().warning("The focused window could not be told: %s", e.what());
    }
  }
  const std::string pasted = join_to_last_paste(text, window_class, prefs.space_between);
  _deps.clipboard->set_text(pasted);
  if (on_clipboard) *on_clipboard = true;
  if (user_pastes) {
    remember_paste(window_class, pasted);
    const std::string what = format_log("copied to the clipboard (%d ms); no program may paste here now, the user pastes",
                                        elapsed_ms(began));
    if (outcome) *outcome = what;
    return true;
  }
  if (!_keyboard) throw std::runtime_error("No synthetic keyboard available");
  const int clipboard_ms = elapsed_ms(began);
  if (_deps.platform == "darwin" && _prev_active_app) {
    mac_restore_focus();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto keys_began = std::chrono::steady_clock::now();
  std::string modifier = "cmd";
  if (_deps.platform != "darwin") modifier = paste_modifier_for(window_class, prefs.terminal_paste);
  _keyboard->paste_chord(modifier, "v");
  remember_paste(window_class, pasted);
  const std::string what = format_log("pasted with %s+v (clipboard %d ms, keystroke %d ms)", modifier, clipboard_ms,
                                      elapsed_ms(keys_began));
  if (outcome) *outcome = what;
  if (earlier) {
    std::this_thread::sleep_for(kClipboardRestoreDelay);
    try {
      _deps.clipboard->set_text(*earlier);
      log_api().debug("Clipboard restored");
    } catch (const std::exception& e) {
      // The paste itself went through: only the earlier text is lost.
      log_api().warning("The earlier clipboard text could not be put back: %s", e.what());
    }
  }
  return false;
}

std::string DictationSession::join_to_last_paste(const std::string& text,
                                                const std::optional<std::string>& window_class,
                                                bool space_between) {
  std::lock_guard lock(_last_paste_mu);
  const bool same_window = _last_paste && _last_paste->window_class == window_class;
  return join_dictation(same_window ? std::optional(_last_paste->text) : std::nullopt, text, space_between);
}

void DictationSession::remember_paste(const std::optional<std::string>& window_class, const std::string& pasted) {
  std::lock_guard lock(_last_paste_mu);
  _last_paste = LastPaste{window_class, pasted};
}

void DictationSession::recording_changed(bool recording) {
  if (!_on_recording) return;
  try {
    _on_recording(recording);
  } catch (const std::exception& e) {
    log_api().warning("Recording observer failed: %s", e.what());
  }
}

void DictationSession::play_cue(bool start) {
  const DictationPreferences prefs = DictationPreferences::read(_config);
  if (!prefs.sound_cues || !_deps.audio) return;
  auto audio = _deps.audio;
  const double volume = prefs.cue_volume;
  start_thread("cue", [audio, start, volume] {
    constexpr int kCueRate = 48000;
    try {
      audio->play(cue_tone(start, volume, kCueRate), kCueRate);
    } catch (const std::exception& e) {
      log_api().warning("Sound cue not played: %s", e.what());
    }
  });
}

void DictationSession::show_meter(double seconds) {
  if (!_is_recording || _is_closing) return;
  _surface.pill_meter(seconds, input_level(_meter->peak_rms.exchange(0)));
}

void DictationSession::mac_restore_focus() {
  if (_deps.platform != "darwin" || !_prev_active_app || !_deps.mac) return;
  try {
    _deps.mac->activate(_prev_active_app, 2);
  } catch (...) {
  }
}

void DictationSession::show_transcription(const std::string& raw, const std::string& final_text,
                                          const std::optional<std::string>& instruction_name) {
  _surface.page_script("setTranscription(" + js_str(raw) + ", " + js_str(final_text) + ", " +
                       js_str(instruction_name) + ")");
  append_history(raw, final_text, instruction_name);
}

void DictationSession::append_history(const std::string& raw, const std::string& processed,
                                      const std::optional<std::string>& instruction_name) {
  History(app_paths().history_file).append(raw, processed, instruction_name);
}

// ---- input devices ------------------------------------------------------------------------

Json get_input_devices(AudioSystem& audio) {
  Json out = Json::array();
  for (const AudioDeviceInfo& d : audio.devices()) {
    if (d.max_input_channels > 0) {
      out.push_back(Json{{"id", d.index}, {"name", d.name + " (" + d.host_api + ")"}});
    }
  }
  return out;
}

Json DictationSession::devices() {
  Json out = Json::array({Json{{"id", -1}, {"name", "Default (System)"}}});
  if (_deps.audio) {
    for (auto& d : get_input_devices(*_deps.audio)) out.push_back(d);
  }
  return out;
}

void DictationSession::set_device(int device_id) {
  if (device_id == -1) {
    int rate = SAMPLE_RATE;
    try {
      if (_deps.audio) {
        if (auto def = _deps.audio->default_input_device()) {
          const double r = _deps.audio->device_default_rate(*def);
          if (r >= kMinDeviceRate && r <= kMaxDeviceRate) rate = static_cast<int>(std::trunc(r));
        }
      }
    } catch (...) {
      rate = SAMPLE_RATE;
    }
    _input_device = -1;
    _device_sample_rate = rate;
  } else {
    if (!_deps.audio) throw std::runtime_error("Error querying device " + std::to_string(device_id));
    // A failed query, or a rate no recording can use, leaves the previous choice and saves
    // nothing; the page call fails.
    const double rate = _deps.audio->device_default_rate(device_id);
    if (!(rate >= kMinDeviceRate && rate <= kMaxDeviceRate)) {
      throw std::runtime_error("Device " + std::to_string(device_id) + " reports no usable sample rate");
    }
    _device_sample_rate = static_cast<int>(std::trunc(rate));
    _input_device = device_id;
  }
  _config.set("device_id", device_id);
}

void DictationSession::restore_device() {
  const Json saved = _config.get("device_id");
  int choice = -1;
  if (saved.is_number_integer() && saved.get<long long>() != -1) {
    try {
      for (const auto& d : _deps.audio ? get_input_devices(*_deps.audio) : Json::array()) {
        if (d["id"].get<long long>() == saved.get<long long>()) choice = d["id"].get<int>();
      }
    } catch (...) {
      choice = -1;
    }
  }
  try {
    set_device(choice);
  } catch (const std::exception& e) {
    // The device vanished between the listing and the query: fall back to the default so
    // that start-up goes on to load the speech model.
    log_api().warning("Input device %s is not available (%s); using the default", choice, e.what());
    set_device(-1);
  }
}

}  // namespace vesk
