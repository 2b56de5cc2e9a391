#include "dictation/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "core/jsstr.h"
#include "core/logging.h"
#include "core/notices.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/threads.h"
#include "dictation/catalogue.h"
#include "dictation/cues.h"
#include "dictation/model_advice.h"
#include "dictation/preferences.h"
#include "dictation/devices.h"
#include "dictation/history.h"
#include "dictation/wav_file.h"

namespace vesk {

namespace {
// How often the pill's elapsed time and input level are brought up to date.
constexpr auto kMeterInterval = std::chrono::milliseconds(100);
// How long after the paste keystroke the earlier clipboard text is put back: the target
// reads the clipboard when it handles the keystroke, which may take a moment.
constexpr auto kClipboardRestoreDelay = std::chrono::milliseconds(500);
}  // namespace

// `_keyboard` is read from the member `_deps`, not from the parameter, which has been moved from.
// Members are initialised in the order of their declaration, so `_deps` must stay declared before
// `_keyboard`.
DictationSession::DictationSession(DictationDeps deps, SpeechHolder& speech, TextRewriter& rewriter,
                                   Settings& config, UserSurface& surface)
    : _deps(std::move(deps)),
      _speech(speech),
      _rewriter(rewriter),
      _config(config),
      _surface(surface),
      _audio_chunks(std::make_shared<AudioBuffer>()),
      _keyboard(_deps.keyboard) {
  // One timer thread serves each recording in turn and sleeps while no deadline is set. It starts
  // in the body, once the members it reads have been initialised.
  _cap_timer = std::thread([this] { cap_loop(); });
}

DictationSession::~DictationSession() {
  {
    // A rewrite of a recovered text under way stops too.
    std::lock_guard lock(_recovery_mu);
    _stop_recovery = true;
    if (_recovery_rewrite) _recovery_rewrite->stop_recognition = true;
  }
  if (_recovery.joinable()) _recovery.join();
  {
    std::lock_guard lock(_cap_mu);
    _cap_stop = true;
  }
  _cap_cv.notify_all();
  _cap_timer.join();
}

// ---- the recording cap --------------------------------------------------------------------

double DictationSession::cap_minutes() const {
  // An unset value gives the default silently, an unusable one gives it with a warning, and a
  // number out of range is moved to the nearer bound.
  const Json v = _config.get("max_recording_minutes");
  if (v.is_null()) return kDefaultMaxRecordingMinutes;
  // Written as "not greater than 0" so that NaN is refused along with zero and negative numbers: a
  // comparison with NaN is false.
  if (!v.is_number() || !(v.get<double>() > 0)) {
    log_api().warning("max_recording_minutes %s is not a positive number; recordings stop after %s minutes",
                      v.dump(), kDefaultMaxRecordingMinutes);
    return kDefaultMaxRecordingMinutes;
  }
  const double asked = v.get<double>();
  const double used = std::clamp(asked, kMinRecordingMinutes, kMaxRecordingMinutes);
  if (used != asked) {
    log_api().warning("max_recording_minutes %s is outside %s to %s; recordings stop after %s minutes", v.dump(),
                      kMinRecordingMinutes, kMaxRecordingMinutes, used);
  }
  return used;
}

// Starts the clock of a new recording. It reads `_current`, so start_recording must have set that
// first. The settings are read before `_cap_mu` is taken, which keeps the timer from waiting on
// them.
void DictationSession::arm_cap() {
  std::shared_ptr<Dictation> d = _current;
  using namespace std::chrono;
  const double minutes = cap_minutes();
  const auto cap = duration_cast<steady_clock::duration>(duration<double>(minutes * 60));
  // The warning comes half a minute before the end, or a quarter of the way from it.
  const auto lead = std::min<steady_clock::duration>(seconds(30), cap / 4);
  {
    std::lock_guard lock(_cap_mu);
    // The id names this recording to the timer. A stop decided for recording 7 that gets its turn
    // when 8 is running finds another id in stop_at_cap and does nothing.
    ++_cap_id;
    _cap_live = d ? d->live : nullptr;
    _cap_dictation = std::move(d);
    _cap_minutes = minutes;
    _cap_deadline = steady_clock::now() + cap;
    // A cap of 10 minutes warns 30 s before the end, since a quarter of it would be 150 s. A cap
    // of 1 minute would warn 15 s before it. The two rules meet at 2 minutes.
    _cap_warn_at = *_cap_deadline - lead;
    _cap_warned = false;
    _recording_began = steady_clock::now();
    _meter_next = _recording_began + kMeterInterval;
  }
  _cap_cv.notify_all();
}

// Puts the timer back to sleep and drops its shares in the dictation and the recogniser. The id
// stays as it is, so a stop already on its way is turned away by the recording flags in
// stop_at_cap, not by the id.
void DictationSession::clear_cap() {
  {
    std::lock_guard lock(_cap_mu);
    _cap_deadline.reset();
    _cap_dictation.reset();
    _cap_live.reset();
  }
  _cap_cv.notify_all();
}

// Each turn does one thing: draw the meter, stop at the deadline, give the warning, or sleep until
// the next of these is due. `_cap_mu` is released around the calls that leave the loop.
// stop_at_cap takes `_toggle_mu` first, and cancel takes `_cap_mu` while it holds `_toggle_mu`, so
// keeping the lock here could deadlock. After relocking, the loop tests everything afresh, because
// the recording may have ended meanwhile.
void DictationSession::cap_loop() {
  using namespace std::chrono;
  Following following;
  std::unique_lock lock(_cap_mu);
  while (!_cap_stop) {
    if (!_cap_deadline) {
      _cap_cv.wait(lock);
      continue;
    }
    const auto now = steady_clock::now();
    const std::uint64_t id = _cap_id;
    if (now >= _meter_next && now < *_cap_deadline) {
      // Counted from now, not from the time that was due: after a turn that took 350 ms the next
      // one comes 100 ms later, and the missed ones are not made up in a burst.
      _meter_next = now + kMeterInterval;
      const double seconds = duration<double>(now - _recording_began).count();
      // These copies keep both objects alive while the lock is open, even when clear_cap drops the
      // timer's own shares in the meantime.
      const std::shared_ptr<Dictation> d = _cap_dictation;
      const std::shared_ptr<LiveRecognizer> live = _cap_live;
      lock.unlock();
      show_meter(seconds);
      if (d && live) follow_speech(following, id, *d, *live);
      lock.lock();
      continue;
    }
    if (now >= *_cap_deadline) {
      // Cleared before the call, so that the next turn sleeps instead of finding the same deadline
      // passed again.
      _cap_deadline.reset();
      lock.unlock();
      stop_at_cap(id);
      lock.lock();
    } else if (!_cap_warned && now >= _cap_warn_at) {
      _cap_warned = true;
      // Rounded up to whole seconds: 29,400 ms left become 30,399 and show as 30, and the number
      // reaches 0 only when no time is left.
      const auto left = duration_cast<seconds>(*_cap_deadline - now + milliseconds(999)).count();
      const std::shared_ptr<Dictation> d = _cap_dictation;
      lock.unlock();
      if (d) announce_pill(*d, "Recording... stops in " + std::to_string(left) + " s", "red");
      lock.lock();
    } else {
      // Wakes for the meter or for the warning or deadline, whichever is earlier. arm_cap,
      // clear_cap and the destructor notify, so a change of plan does not wait for this time to
      // pass.
      _cap_cv.wait_until(lock, std::min(_meter_next, _cap_warned ? *_cap_deadline : _cap_warn_at));
    }
  }
}

void DictationSession::stop_at_cap(std::uint64_t id, std::optional<double> silence) {
  std::lock_guard lock(_toggle_mu);
  double minutes;
  {
    std::lock_guard cap(_cap_mu);
    if (id != _cap_id) return;  // that recording has ended already
    minutes = _cap_minutes;
  }
  if (!_is_recording || _is_closing) return;
  if (silence) {
    log_api().info("Recording stopped after %s s without speech; transcribing", *silence);
  } else {
    log_api().info("Recording reached its limit of %s minutes; transcribing", minutes);
  }
  _is_closing = true;
  _stopped_itself_at = now();
  _stopped_itself = _current;
  start_thread("dictation", [this, d = _current] { stop_and_transcribe(d); });
}

bool DictationSession::late_stop_press() {
  std::lock_guard lock(_toggle_mu);
  return late_stop_press_locked();
}

bool DictationSession::late_stop_press_locked() {
  if (!_stopped_itself_at) return false;
  const auto after = now() - *std::exchange(_stopped_itself_at, std::nullopt);
  const std::shared_ptr<Dictation> d = std::exchange(_stopped_itself, {}).lock();
  if (after >= kLateStopPress) return false;
  log_api().info("Toggle %d ms after the recording stopped by itself: taken as its stop",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
  bool under_way = false;
  if (d) {
    std::lock_guard flights(_flights_mu);
    under_way = !d->told && std::find(_flights.begin(), _flights.end(), d) != _flights.end();
  }
  if (under_way) {
    announce_pill(*d, "Already stopped \xE2\x80\x94 transcribing...", "yellow");
  } else {
    _surface.pill_notice("Already stopped \xE2\x80\x94 the recording had ended by itself", "");
  }
  return true;
}

// Called at each meter turn; `f` carries what has to last between turns. It shows new words and,
// with auto-stop on, turns the silence heard so far into a countdown, a stop or a return to
// recording.
void DictationSession::follow_speech(Following& f, std::uint64_t id, Dictation& d, const LiveRecognizer& live) {
  if (f.id != id) {
    // A new recording starts from an empty state, so a countdown or words left from the one before
    // cannot show up in it.
    f = Following{};
    f.id = id;
  }
  if (d.live_text) {
    auto [words, version] = live.words_so_far();
    if (version != f.words_version) {
      f.words_version = version;
      f.words = std::move(words);
      // During a countdown new words are stored but not shown, so they do not replace the
      // countdown. They appear when the recording goes on.
      if (!f.counting_down) announce_words(d, f.words);
    }
  }
  if (!d.auto_stop) return;
  // Measured in the recording's own time, as far as the voice-activity model has heard it:
  // a worker busy recognising a part delays the stop, never makes it early.
  const LiveRecognizer::Hearing heard = live.hearing();
  // Until enough speech has been heard, silence stops nothing: a user who thinks before the first
  // word is not cut off.
  if (heard.speech < kAutoStopMinSpeech) return;
  // With auto-stop at 3 s and 2.4 s since the last speech, 0.6 s are left. Zero or less means that
  // the limit had passed before this turn saw it.
  double left = *d.auto_stop - heard.since_speech;
  const auto now = std::chrono::steady_clock::now();
  if (left <= 0 && !f.counting_down) {
    // Heard late: the user still sees the last second count down before the stop.
    f.late_stop = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(kAutoStopCountdown));
  }
  // On later turns the silence is still past its limit, but `counting_down` is set by then, so
  // `late_stop` is not moved on and the time left runs down to 0 from there.
  if (left <= 0 && f.late_stop) left = std::chrono::duration<double>(*f.late_stop - now).count();
  if (left <= 0) {
    // Further turns may come here before the worker has cleared the cap; `_is_closing` turns them
    // away in stop_at_cap.
    stop_at_cap(id, *d.auto_stop);
  } else if (left <= kAutoStopCountdown) {
    f.counting_down = true;
    char text[48];
    std::snprintf(text, sizeof text, "Stopping in %.1f s", left);
    announce_pill(d, text, "red");
  } else if (f.counting_down) {
    // Speech again: the recording goes on.
    f.counting_down = false;
    f.late_stop.reset();
    announce_pill(d, "Recording...", "red");
    if (d.live_text && !f.words.empty()) announce_words(d, f.words);
  }
}

namespace {
// Stops and closes a recording's stream; the failure's text, or nothing.
std::string close_stream(const std::shared_ptr<InputStream>& stream) {
  // Nothing is thrown from here, because the callers still have flags to reset and a file to
  // settle after it. A null stream counts as closed.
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
  // Meant for a recording that has just stopped by itself: no new one starts.
  if ((_is_closing || !_is_recording) && late_stop_press_locked()) return;
  // While a dictation worker is still closing the stream, a toggle is ignored.
  if (_is_closing) return;
  if (_is_recording) {
    _is_closing = true;
    start_thread("dictation", [this, d = _current] { stop_and_transcribe(d); });
    return;
  }
  start_recording();
}

bool DictationSession::start() {
  std::lock_guard lock(_toggle_mu);
  if (_is_closing || _is_recording) return false;
  start_recording();
  // start_recording reports a missing model or microphone to the user and returns normally, so the
  // flag tells whether a recording really runs.
  return _is_recording;
}

bool DictationSession::stop() {
  std::lock_guard lock(_toggle_mu);
  if (_is_closing || !_is_recording) return false;
  _is_closing = true;
  start_thread("dictation", [this, d = _current] { stop_and_transcribe(d); });
  return true;
}

// Drops the running recording, or, when there is none, the newest dictation whose text has not
// begun to be delivered. Returns false when there was nothing left to cancel. While a worker is
// closing the stream, the recording counts as the second case.
bool DictationSession::cancel() {
  std::lock_guard lock(_toggle_mu);
  if (_is_recording && !_is_closing) {
    std::shared_ptr<InputStream> stream = _stream;
    // The timer is disarmed before the stream is closed, which may take a moment, so no warning or
    // automatic stop comes in between.
    clear_cap();
    const std::string stream_error = close_stream(stream);
    _stream = nullptr;
    // The recording is dropped unread; a stream that failed to stop may still write into it.
    _audio_chunks = std::make_shared<AudioBuffer>();
    if (_live) _live->cancel();
    // A cancelled recogniser is kept until it reports that it has ended, and start_recording then
    // removes it. When recognition while speaking was off, a null pointer is added here and goes
    // in the same sweep.
    _live_cancelled.push_back(std::move(_live));
    std::shared_ptr<Dictation> d = std::move(_current);
    _is_recording = false;
    if (!stream_error.empty()) log_api().warning("Mic error while cancelling: %s", stream_error);
    log_api().info("Recording cancelled");
    _surface.record_button(false);
    if (d) {
      // The user is told and the pill goes before the sound file is dealt with, because finishing
      // the spool waits for the disk. The spool has to end before the file is removed, as it
      // writes to it until then.
      move_stage(*d, Dictation::kCancelled);
      announce_outcome(*d, "Cancelled", "");
      end_dictation(*d);
      if (d->spool) {
        d->audio_file = d->spool->finish();
        d->spool.reset();
      }
      d->outcome = Dictation::kDropFile;
      settle_recording(*d);
    }
    return true;
  }
  // No recording to drop: the newest dictation that has not begun to deliver, whose pill
  // the user sees.
  std::shared_ptr<Dictation> d;
  {
    std::lock_guard flights(_flights_mu);
    for (auto it = _flights.rbegin(); it != _flights.rend() && !d; ++it) {
      if ((*it)->stage == Dictation::kUnderWay) d = *it;
    }
  }
  // The stage may have changed since the search, when the worker began to deliver. The exchange in
  // move_stage then fails, and the cancel reports that it did nothing.
  if (!d || !move_stage(*d, Dictation::kCancelled)) return false;
  // Recognition stops its pass under way, while speaking or of the whole recording.
  d->stop_recognition = true;
  if (d->live) d->live->cancel();
  log_api().info("Dictation cancelled while it was transcribed");
  announce_outcome(*d, "Cancelled", "");
  end_dictation(*d);
  return true;
}

// ---- the dictations under way -------------------------------------------------------------

std::shared_ptr<Dictation> DictationSession::begin_dictation() {
  // New dictations go to the back of `_flights`, so the back is the newest and the one whose
  // messages reach the pill and the status line.
  auto d = std::make_shared<Dictation>();
  std::lock_guard lock(_flights_mu);
  d->id = ++_next_dictation;
  _flights.push_back(d);
  cancellable_changed_locked();
  return d;
}

bool DictationSession::is_newest(const Dictation& d) {
  std::lock_guard lock(_flights_mu);
  return !_flights.empty() && _flights.back().get() == &d;
}

// The text is stored even when a newer dictation owns the pill, so that end_dictation can show it
// once the newer one has gone. The pill is changed with the lock held, so no newer dictation can
// slip in between the test and the display.
void DictationSession::announce_pill(Dictation& d, const std::string& text, const std::string& color) {
  std::lock_guard lock(_flights_mu);
  d.pill.emplace(text, color);
  if (!_flights.empty() && _flights.back().get() == &d) show_pill(text, color);
}

void DictationSession::announce_status(Dictation& d, const std::string& text, const std::string& color) {
  std::lock_guard lock(_flights_mu);
  // Stored for a later return, as with the pill. The message of a dictation that is not the newest
  // goes to the log, unless it was cancelled.
  d.status.emplace(text, color);
  if (!_flights.empty() && _flights.back().get() == &d) {
    _surface.status(text, color);
  } else if (d.stage != Dictation::kCancelled) {
    log_api().info("Dictation %d (not the newest): %s", d.id, text);
  }
}

// The message that says how a dictation ended. `told` keeps end_dictation from bringing its pill
// back later. The lock is released before announce_status, which takes it again.
void DictationSession::announce_outcome(Dictation& d, const std::string& text, const std::string& color) {
  {
    std::lock_guard lock(_flights_mu);
    d.told = true;
  }
  announce_status(d, text, color);
}

void DictationSession::announce_words(Dictation& d, const std::string& words) {
  std::lock_guard lock(_flights_mu);
  // Words are not stored in the dictation, unlike the pill's text, so they do not come back when a
  // newer dictation ends.
  if (!_flights.empty() && _flights.back().get() == &d) _surface.pill_words(words);
}

// Takes a dictation off the list and gives the display to an earlier one, or hides the pill. A
// second call for the same dictation does nothing, which cancel and the worker rely on, as both
// end it. The caller must hold its own share in `d`, because the list's share is dropped here.
void DictationSession::end_dictation(const Dictation& d) {
  std::lock_guard lock(_flights_mu);
  const auto it = std::find_if(_flights.begin(), _flights.end(), [&](const auto& f) { return f.get() == &d; });
  if (it == _flights.end()) return;
  // Asked before the erase, after which the iterator can no longer be used. When an older
  // dictation ends, the newest keeps its display untouched.
  const bool newest = it + 1 == _flights.end();
  // Its players play again once no other dictation holds them (after the paste, the cancel
  // or the failure).
  _quiet.release(d.id);
  _flights.erase(it);
  cancellable_changed_locked();
  if (!newest) return;
  // An earlier dictation still under way gets its pill and status back; one that has told how
  // it ended (and is only tidying up) shows nothing again.
  const auto earlier = std::find_if(_flights.rbegin(), _flights.rend(), [](const auto& f) { return !f->told; });
  if (earlier == _flights.rend()) {
    hide_pill();
    return;
  }
  if ((*earlier)->pill) show_pill((*earlier)->pill->first, (*earlier)->pill->second);
  if ((*earlier)->status) _surface.status((*earlier)->status->first, (*earlier)->status->second);
}

// The one gate out of kUnderWay. Cancel and delivery both come through this exchange, and the
// first wins: if the cancel sets kCancelled, the worker's attempt at kDelivering returns false and
// nothing is pasted. It takes `_flights_mu`, so the caller must not hold it.
bool DictationSession::move_stage(Dictation& d, Dictation::Stage to) {
  int expected = Dictation::kUnderWay;
  if (!d.stage.compare_exchange_strong(expected, to)) return false;
  std::lock_guard lock(_flights_mu);
  cancellable_changed_locked();
  return true;
}

// The caller holds `_flights_mu`. The observer hears of changes only: a second dictation beside a
// first that can be cancelled reports nothing. It runs under the lock, so it must not call back
// into a method that takes it.
void DictationSession::cancellable_changed_locked() {
  const bool any = std::any_of(_flights.begin(), _flights.end(),
                               [](const auto& f) { return f->stage == Dictation::kUnderWay; });
  if (any == _cancellable) return;
  _cancellable = any;
  if (!_on_cancellable) return;
  try {
    _on_cancellable(any);
  } catch (const std::exception& e) {
    log_api().warning("Cancel observer failed: %s", e.what());
  }
}

void DictationSession::start_recording() {
  _stopped_itself_at.reset();
  _stopped_itself.reset();
  if (!_speech.has_model()) {
    _surface.status("No model loaded \xE2\x80\x94 install one first", "red");
    _surface.pill_notice(kNoSpeechModelNotice, "");
    _surface.show_settings();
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
  auto capture = std::make_shared<Capture>();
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
                                     [buffer, capture, meter, live](const float* samples, unsigned long frames) {
                                       {
                                         std::lock_guard sealed(capture->mu);
                                         if (capture->sealed) return;
                                         buffer->blocks.emplace_back(samples, samples + frames);
                                       }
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
    _surface.status(microphone_failure_text(e.what()), "red");
    _surface.pill_notice(kNoMicrophoneNotice, "");
    return;
  }
  _capture = capture;
  std::shared_ptr<Dictation> d = begin_dictation();
  d->live = live;
  const DictationPreferences prefs = DictationPreferences::read(_config);
  d->auto_stop = auto_stop_after(_config);
  d->live_text = prefs.live_text;
  if (!live && (d->auto_stop || d->live_text)) {
    log_api().warning("Auto-stop and the words while speaking follow recognition while speaking, which is off");
  }
  d->kept = std::make_shared<KeptRecording>(buffer->rate);
  std::optional<std::string> not_on_disk;
  try {
    const double rate = buffer->rate;
    auto file = std::make_unique<RecordingFile>(recordings_folder(), buffer->rate,
                                                static_cast<std::uint64_t>((cap_minutes() * 60 + 10) * rate));
    d->disk_file = file->path();
    {
      std::lock_guard files(_files_mu);
      _files_under_way.insert(file->path());
    }
    // The blocks captured since the last turn leave the buffer: the file takes them at the
    // capture rate, the kept recording at 16 kHz. The spool lives in the dictation and its
    // thread ends before it: the dictation outlives the call.
    d->spool = std::make_unique<RecordingSpool>(
        std::move(file),
        [buffer, capture, kept = d->kept](std::uint64_t) {
          std::vector<std::vector<float>> fresh;
          {
            std::lock_guard lock(capture->mu);
            fresh.swap(buffer->blocks);
          }
          size_t n = 0;
          for (const auto& b : fresh) n += b.size();
          std::vector<float> out;
          out.reserve(n);
          for (auto& b : fresh) {
            out.insert(out.end(), b.begin(), b.end());
            std::vector<float>().swap(b);
          }
          kept->add(out.data(), out.size());
          return out;
        },
        [this, dictation = d.get()](const std::string& reason) { tell_not_on_disk(*dictation, reason); });
  } catch (const std::exception& e) {
    log_api().warning("The recording is not kept on disk while it is captured: %s", e.what());
    not_on_disk = write_failure_reason(e);
  }
  _current = d;
  _is_recording = true;
  _live = live;
  arm_cap();
  try {
    log_api().debug("Recording started (device=%s, rate=%s)",
                   device < 0 ? std::string("None") : std::to_string(device), buffer->rate);
    announce_pill(*d, "Recording...", "red");
    announce_status(*d, "Recording...", "red");
    if (not_on_disk) tell_not_on_disk(*d, *not_on_disk);
    _surface.pill_language(pill_language());
    if (prefs.quiet_media) _quiet.hold(d->id);
    _surface.record_button(true);
    play_cue(true);
  } catch (...) {
    // Never leave a stream running unseen, nor the flag set without a stream.
    try { stream->stop(); stream->close(); } catch (...) {}
    _stream = nullptr;
    _is_recording = false;
    _current = nullptr;
    clear_cap();
    end_dictation(*d);
    throw;
  }
}

std::string DictationSession::pill_language() const {
  // An empty text stands for automatic detection and for a language that is not set.
  const Json language = _speech.language();
  return language.is_string() && language != Json("auto") ? language.get<std::string>() : "";
}

// With a code, that language is checked; without one, the next of the ticked languages is taken.
// An empty `step.code` is a refusal with its reason in `step.problem`, and the language stays as
// it was.
LanguageStep DictationSession::change_language(const std::optional<std::string>& code) {
  const bool english_only = _speech.english_only();
  const std::string model = _speech.loaded_name().value_or("");
  LanguageStep step;
  if (code) {
    step = check_language(*code, english_only, model);
  } else {
    const Json current = _speech.language();
    step = next_language(current.is_string() ? current.get<std::string>() : "", ticked_languages(_config),
                         english_only, model);
  }
  // A dictation under way keeps its pill (a notice would take it, and hide it at its end).
  bool under_way = false;
  {
    std::lock_guard lock(_flights_mu);
    under_way = !_flights.empty();
  }
  if (!step.code) {
    log_api().info("Language not changed: %s", step.problem);
    if (!under_way) _surface.pill_notice(step.problem, "");
    return step;
  }
  _speech.set_language(*step.code);
  log_api().info("Language is now %s", *step.code);
  _surface.page_script("setLanguage(" + js_str(*step.code) + ")");
  _surface.pill_language(pill_language());
  if (!under_way) _surface.pill_notice("Language: " + language_name(*step.code), "");
  return step;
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

}  // namespace

void DictationSession::stop_and_transcribe(const std::shared_ptr<Dictation>& d) {
  // Take the recording for this worker: a new one may start as soon as the stream is closed.
  std::shared_ptr<InputStream> stream = _stream;
  std::shared_ptr<AudioBuffer> recording = _audio_chunks;
  std::shared_ptr<Capture> capture = _capture;
  std::shared_ptr<LiveRecognizer> live = std::move(_live);
  const auto stop_began = std::chrono::steady_clock::now();
  clear_cap();
  const std::string stream_error = close_stream(stream);
  if (!stream_error.empty()) {
    // The stream may still be delivering: the capture is sealed, and what it holds is
    // recognised whole (the live recogniser may have been handed more than that).
    log_api().error("Mic error while stopping: %s", stream_error);
    if (capture) {
      std::lock_guard lock(capture->mu);
      capture->sealed = true;
    }
    if (live) live->cancel();
    live.reset();
    d->live.reset();
  }
  // What was captured is on disk (in the system's cache at least) before recognition begins.
  if (d->spool) {
    d->audio_file = d->spool->finish();
    d->spool.reset();
  }
  // What the spool did not take (all of it when there was none) joins the kept recording.
  if (!d->kept) d->kept = std::make_shared<KeptRecording>(recording->rate);
  {
    std::vector<std::vector<float>> rest;
    if (capture) {
      std::lock_guard lock(capture->mu);
      rest.swap(recording->blocks);
    } else {
      rest.swap(recording->blocks);
    }
    d->kept->finish(std::move(rest));
  }
  announce_pill(*d, "Transcribing...", "yellow");
  announce_status(*d, "Transcribing...", "yellow");
  _surface.record_button(false);
  {
    std::lock_guard lock(_toggle_mu);
    _stream = nullptr;
    if (_current == d) _current = nullptr;
    _is_recording = false;
    _is_closing = false;
  }
  if (stream_error.empty()) play_cue(false);
  // Whatever happens below, the pill goes (unless a later dictation holds it) and the status
  // says how the dictation ended.
  try {
    deliver(*d, *d->kept, stop_began, stream_error);
  } catch (const std::exception& e) {
    log_api().error("Dictation failed: %s", e.what());
    announce_outcome(*d, std::string("Dictation failed \xE2\x80\x94 ") + e.what(), "red");
  } catch (...) {
    log_api().error("Dictation failed");
    announce_outcome(*d, "Dictation failed", "red");
  }
  settle_recording(*d);
  end_dictation(*d);
}

void DictationSession::deliver(Dictation& d, const KeptRecording& recording,
                               std::chrono::steady_clock::time_point stop_began, const std::string& mic_error) {
  const std::string dash = "\xE2\x80\x94";
  // Told with whatever the outcome is.
  const std::string mic_note = mic_error.empty() ? "" : " (the microphone failed to stop: " + mic_error + ")";
  const auto cancelled = [&] {
    if (d.stage != Dictation::kCancelled) return false;
    log_api().info("The cancelled dictation's text is dropped");
    d.outcome = Dictation::kDropFile;
    return true;
  };
  if (cancelled()) return;
  const auto recognition_began = std::chrono::steady_clock::now();
  std::optional<std::string> raw;
  try {
    raw = recognise_recording(_speech, d.live.get(), recording, &d.stop_recognition);
  } catch (const std::exception& e) {
    if (cancelled()) return;
    log_api().error("Transcription failed: %s", e.what());
    announce_outcome(d, "Transcription failed " + dash + " " + e.what() + mic_note, "red");
    return;
  }
  if (cancelled()) return;
  const int recognition_ms = elapsed_ms(recognition_began);
  const int close_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(recognition_began - stop_began).count());
  // Each dictation leaves one line in the log: what was heard, how long each step took, where
  // the text went (the steps' own lines are DEBUG).
  std::string summary = format_log("Dictation: %s s of audio at %d Hz, recognition %d ms (stream close %d ms)",
                                   seconds_tenths(recording.seconds()), recording.capture_rate(), recognition_ms,
                                   close_ms);
  // The speed the Models tab tells the wait of each model from.
  if (const auto model = _speech.loaded_name(); model && recording.capture_rate() > 0) {
    RecognitionSpeed::note(_config, *model, recording.seconds(), recognition_ms);
  }
  if (!raw) {
    d.outcome = Dictation::kDropFile;
    log_api().info("%s, no speech detected", summary);
    announce_outcome(d, "No speech detected" + mic_note, mic_note.empty() ? "" : "yellow");
    return;
  }
  *raw = _speech.apply_your_words(repair_utf8(*raw));
  summary += format_log(", %d chars", count_chars(*raw));
  std::string processed = *raw;
  std::optional<std::string> instruction_name;
  rewrite(d, *raw, processed, instruction_name);
  if (instruction_name) summary += format_log(", rewritten to %d chars", count_chars(processed));
  // From here on no cancel can stop the dictation.
  if (!move_stage(d, Dictation::kDelivering)) {
    cancelled();
    return;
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
    // The entry names its recording: a program that ends before the file is settled leaves
    // it known as done. The file is settled at once all the same, before any pill lingers.
    show_transcription(*raw, processed, instruction_name,
                       d.audio_file ? std::optional(d.audio_file->filename().string()) : std::nullopt);
    d.outcome = Dictation::kInHistory;
    settle_recording(d);
  } catch (const std::exception& e) {
    history_error = e.what();
    log_api().error("Dictation not saved in the history: %s", e.what());
  }
  const bool copied_only = paste_error.empty() && user_pastes;
  if (!paste_error.empty()) {
    std::string where;
    if (history_error.empty()) where = "the history";
    if (on_clipboard) where += where.empty() ? "on the clipboard" : " and on the clipboard";
    announce_outcome(d, "Paste failed " + dash + " " + paste_error + (where.empty() ? "" : "; the text is in " + where) + mic_note,
                    "red");
  } else if (copied_only) {
    // Nothing was pasted: the user pastes, and the pill says so until they could have read it.
    announce_outcome(d, history_error.empty() ? kCopiedOnly + mic_note
                                             : kCopiedOnly + ", but not saved in the history " + dash + " " + history_error,
                    history_error.empty() && mic_note.empty() ? "green" : "yellow");
    announce_pill(d, kCopiedOnly, "green");
    linger_pill(d);
    mac_restore_focus();
    return;
  } else if (!history_error.empty()) {
    announce_outcome(d, "Pasted, but not saved in the history " + dash + " " + history_error, "yellow");
  } else if (!mic_note.empty()) {
    announce_outcome(d, "Pasted" + mic_note, "yellow");
  } else {
    announce_outcome(d, "Ready", "green");
  }
  if (d.live_text && paste_error.empty()) {
    // The words shown while speaking were a preview: the pill shows what was pasted.
    announce_pill(d, processed, "green");
    linger_pill(d);
  }
  mac_restore_focus();
}

// Replaces `processed` only by an answer that is not blank. On a failure, a cut answer or a cancel
// the spoken text stays, and nothing of this is thrown to the caller. Without a task it returns
// before the pill changes.
void DictationSession::rewrite(Dictation& d, const std::string& raw, std::string& processed,
                               std::optional<std::string>& instruction_name) {
  const std::optional<RewriteTask> task = _rewriter.rewrite_task();
  if (!task) return;
  const std::string dash = "\xE2\x80\x94";
  announce_pill(d, "Processing...", "yellow");
  announce_status(d, "Processing...", "");
  try {
    const std::string result = repair_utf8(task->llm->process(raw, task->instruction, &d.stop_recognition));
    // A blank answer counts as no rewrite: pasting it would lose what the user said.
    if (!is_blank(result)) {
      processed = result;
      instruction_name = task->name.is_string() ? task->name.get<std::string>() : task->name.dump();
      log_api().debug("LLM processed (%d chars -> %d chars)", count_chars(raw), count_chars(processed));
    }
  } catch (const RewriteCancelled&) {
    log_api().info("The rewrite stopped: the dictation was cancelled");
  } catch (const AnswerCutShort& e) {
    log_api().warning("LLM answer cut short, the text is kept as spoken: %s", e.what());
    announce_status(d, "LLM answer cut short " + dash + " the text is kept as spoken (" + e.what() + ")", "yellow");
  } catch (const std::exception& e) {
    log_api().error("LLM processing failed: %s", e.what());
    announce_status(d, "LLM failed " + dash + " " + e.what(), "yellow");
  }
}

// Waits until the pill could have been read. The wait ends within about 20 ms when a newer
// dictation begins, since the pill then belongs to that one.
void DictationSession::linger_pill(const Dictation& d) {
  const auto until = std::chrono::steady_clock::now() + kCopiedPillTime;
  while (std::chrono::steady_clock::now() < until && is_newest(d)) {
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
  {
    std::lock_guard count(_paste_count_mu);
    ++_deliveries;
  }
  // The last delivery that leaves puts the user's own text back (when there is one to put
  // back); a delivery that follows within the restore delay takes it over.
  bool restore_due = false;
  const auto leave = [&] {
    std::lock_guard count(_paste_count_mu);
    const bool last = --_deliveries == 0;
    std::optional<std::string> earlier;
    if (last) {
      earlier = std::exchange(_clipboard_to_restore, std::nullopt);
      _clipboard_saved = false;
    }
    if (!last || !earlier || !restore_due) return;
    try {
      _deps.clipboard->set_text(*earlier);
      log_api().debug("Clipboard restored");
    } catch (const std::exception& e) {
      // The paste itself went through: only the earlier text is lost.
      log_api().warning("The earlier clipboard text could not be put back: %s", e.what());
    }
  };
  std::unique_lock one_at_a_time(_paste_mu);
  try {
    // The previous keystroke's target may still be reading the clipboard.
    std::this_thread::sleep_until(_clipboard_free_at);
    if (prefs.restore_clipboard) {
      std::lock_guard count(_paste_count_mu);
      if (!_clipboard_saved) {
        _clipboard_saved = true;
        try {
          _clipboard_to_restore = _deps.clipboard->get_text();
        } catch (const std::exception& e) {
          log_api().warning("The clipboard could not be read to restore it later: %s", e.what());
        }
      }
    }
    const auto began = std::chrono::steady_clock::now();
    // Decided once, before anything is done: a keyboard waiting for the desktop's approval
    // may become ready half-way.
    const bool user_pastes = _deps.clipboard_only || (_keyboard && !_keyboard->can_type());
    // The focused window: for the terminal chord, and to tell a dictation into the window of
    // the one before.
    std::optional<std::string> window_class;
    if (_keyboard && _deps.platform != "darwin" && (prefs.terminal_paste || prefs.space_between)) {
      try {
        window_class = _keyboard->focused_window_class();
      } catch (const std::exception& e) {
        log_api().warning("The focused window could not be told: %s", e.what());
      }
    }
    // The focused object on the accessibility bus: the text before its caret, its role.
    std::optional<FocusedObject> field;
    if (_deps.focus && _deps.platform != "darwin") field = _deps.focus->focused();
    const std::string target = window_class ? "class:" + *window_class
                               : field && field->kind != FocusedObject::kNothing ? "app:" + field->app
                                                                                 : std::string();
    // No window has the keyboard focus: a keystroke would go nowhere.
    const bool nothing_focused = field && field->kind == FocusedObject::kNothing && field->everyone && !window_class;
    const std::string pasted = join_to_last_paste(text, target, field, prefs.space_between);
    _deps.clipboard->set_text(pasted);
    if (on_clipboard) *on_clipboard = true;
    if (user_pastes || nothing_focused) {
      // The user pastes this text later: it is not replaced by the earlier one.
      remember_paste(target, pasted);
      if (outcome) {
        *outcome = nothing_focused
                       ? format_log("copied to the clipboard (%d ms); no window has the keyboard focus, the user pastes",
                                    elapsed_ms(began))
                       : format_log("copied to the clipboard (%d ms); no program may paste here now, the user pastes",
                                    elapsed_ms(began));
      }
      one_at_a_time.unlock();
      leave();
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
    // A keystroke pastes only into the window the user dictates into: never into one of ours.
    if (_deps.platform != "darwin" && !focus_left_program()) {
      // The text never reached the window it was meant for: the next dictation is not joined to it.
      if (outcome) {
        *outcome = "copied to the clipboard; a window of VESK holds the keyboard focus, so no keystroke is sent "
                   "and the user pastes";
      }
      one_at_a_time.unlock();
      leave();
      return true;
    }
    const auto keys_began = std::chrono::steady_clock::now();
    PasteChord chord{"cmd", "v", false};
    if (_deps.platform != "darwin") {
      chord = paste_chord_for(window_class, prefs.terminal_paste, field && field->kind == FocusedObject::kTerminal);
    }
    // A terminal that pastes the primary selection gets the text there too; where there is
    // none, its clipboard paste is the next best.
    if (chord.primary && !_deps.clipboard->set_primary(pasted)) chord = PasteChord{"ctrl+shift", "v", false};
    const std::optional<unsigned long> fetched_before = _deps.clipboard->times_fetched();
    _keyboard->paste_chord(chord.modifier, chord.key);
    remember_paste(target, pasted);
    // A field that tells its text shows the words once pasted; elsewhere, where the clipboard
    // can tell, a window that never fetched the text did not paste it (a program without this
    // paste keystroke). Either way the user pastes, and is told so.
    const bool field_tells = field && field->kind == FocusedObject::kEditableText;
    const bool taken = field_tells ? field_shows(*field, pasted)
                                   : !fetched_before || text_fetched_since(*fetched_before);
    const char* confirmed = field_tells      ? "paste confirmed by the field's text"
                            : fetched_before ? "paste confirmed by clipboard fetches"
                                             : "paste not confirmed";
    if (!taken) {
      if (outcome) {
        *outcome = format_log("copied to the clipboard; the %s did not take the paste on %s+%s (%s), so the user pastes",
                              field_tells ? "field" : "window", chord.modifier, chord.key,
                              field_tells ? "its text does not show the words" : "it fetched nothing");
      }
      one_at_a_time.unlock();
      leave();
      return true;
    }
    if (outcome) {
      *outcome = format_log("pasted with %s+%s (clipboard %d ms, keystroke %d ms), %s", chord.modifier, chord.key,
                            clipboard_ms, elapsed_ms(keys_began), confirmed);
    }
    _clipboard_free_at = std::chrono::steady_clock::now() + kClipboardRestoreDelay;
  } catch (...) {
    // The text stays on the clipboard for the user to paste.
    one_at_a_time.unlock();
    leave();
    throw;
  }
  one_at_a_time.unlock();
  restore_due = true;
  bool followed;
  {
    std::lock_guard count(_paste_count_mu);
    followed = _deliveries > 1 || !_clipboard_to_restore;
  }
  if (!followed) std::this_thread::sleep_for(kClipboardRestoreDelay);
  // A delivery that began meanwhile now owns the restore.
  leave();
  return false;
}

std::string DictationSession::join_to_last_paste(const std::string& text, const std::string& target,
                                                const std::optional<FocusedObject>& field, bool space_between) {
  std::lock_guard lock(_last_paste_mu);
  if (field && field->kind == FocusedObject::kEditableText) {
    // The field's own text decides; what was pasted there before may have been edited since.
    _last_paste.erase(target);
    return fit_to_text_before(field->before_caret, field->after_caret, text, space_between);
  }
  const auto last = _last_paste.find(target);
  return join_dictation(last != _last_paste.end() ? std::optional(last->second) : std::nullopt, text, space_between);
}

void DictationSession::remember_paste(const std::string& target, const std::string& pasted) {
  // A bounded memory: windows of many classes forget the oldest in no order that matters.
  constexpr size_t kRememberedWindows = 64;
  std::lock_guard lock(_last_paste_mu);
  if (_last_paste.size() >= kRememberedWindows && !_last_paste.contains(target)) _last_paste.erase(_last_paste.begin());
  _last_paste[target] = pasted;
}

bool DictationSession::field_shows(const FocusedObject& field, const std::string& pasted) const {
  const auto until = std::chrono::steady_clock::now() + kPasteShowWait;
  const long chars = static_cast<long>(count_chars(pasted));
  for (;;) {
    const std::optional<std::string> now = _deps.focus->text_before_caret(field.handle, chars);
    if (now && *now == pasted) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Polls every 10 ms until the count differs from `before` or the wait is over. A clipboard that
// stops telling its count looks unchanged and ends in false.
bool DictationSession::text_fetched_since(unsigned long before) const {
  const auto until = std::chrono::steady_clock::now() + kPasteFetchWait;
  while (_deps.clipboard->times_fetched().value_or(before) == before) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True at once when no window of the program holds the focus. Otherwise it gives the focus some
// time to go back and returns false if it has not.
bool DictationSession::focus_left_program() const {
  const auto until = std::chrono::steady_clock::now() + kFocusReturnWait;
  while (_surface.holds_focus()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void DictationSession::play_cue(bool start) {
  const DictationPreferences prefs = DictationPreferences::read(_config);
  if (!prefs.sound_cues || !_deps.audio) return;
  auto audio = _deps.audio;
  const double volume = prefs.cue_volume;
  // The thread takes copies and does not touch the session. Playing on a thread of its own keeps
  // start_recording, which holds `_toggle_mu`, from waiting for the sound.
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
  // Takes the loudest block since the last turn and sets the peak back to 0, so each turn shows
  // its own interval.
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
                                          const std::optional<std::string>& instruction_name,
                                          const std::optional<std::string>& recording) {
  _surface.page_script("setTranscription(" + js_str(raw) + ", " + js_str(final_text) + ", " +
                       js_str(instruction_name) + ")");
  append_history(raw, final_text, instruction_name, recording);
}

void DictationSession::append_history(const std::string& raw, const std::string& processed,
                                      const std::optional<std::string>& instruction_name,
                                      const std::optional<std::string>& recording) {
  History(app_paths().history_file).append(raw, processed, instruction_name, /*recovered=*/false, recording);
}

// ---- the recordings on disk ---------------------------------------------------------------

std::filesystem::path DictationSession::recordings_folder() const {
  return app_paths().app_dir / kRecordingsFolder;
}

bool DictationSession::has_last_recording() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(recordings_folder() / kLastRecording, ec);
}

void DictationSession::settle_recording(Dictation& d) {
  // Once settled, the file is no dictation's any more (a clear of the history may take it).
  struct Release {
    DictationSession& session;
    std::optional<std::filesystem::path> file;
    ~Release() {
      if (!file) return;
      std::lock_guard files(session._files_mu);
      session._files_under_way.erase(*file);
    }
  } release{*this, std::exchange(d.disk_file, std::nullopt)};
  if (!d.audio_file) return;
  const std::filesystem::path file = *std::exchange(d.audio_file, std::nullopt);
  std::error_code ec;
  switch (d.outcome) {
    case Dictation::kLeaveFile:
      log_api().info("The recording stays in %s; the next start recognises it again", file.string());
      return;
    case Dictation::kInHistory:
      if (DictationPreferences::read(_config).keep_last_recording) {
        std::filesystem::rename(file, recordings_folder() / kLastRecording, ec);
        if (!ec) return;
        log_api().warning("The recording could not be kept for Retry: %s", ec.message());
      } else {
        std::filesystem::remove(recordings_folder() / kLastRecording, ec);
      }
      break;
    case Dictation::kDropFile:
      break;
  }
  std::filesystem::remove(file, ec);
  if (ec) log_api().warning("The recording %s could not be removed: %s", file.string(), ec.message());
}

namespace {
// The recording in `file` as the capture gave it.
std::shared_ptr<AudioBuffer> read_recording(const std::filesystem::path& file) {
  repair_recording_header(file);
  return std::make_shared<AudioBuffer>(read_wav_file(file));
}

// A recording file of this run: recording-DATE-TIME-PID-N.wav.
bool made_by_this_run(const std::filesystem::path& file) {
  const std::string mine = std::to_string(::getpid()) + "-";
  const std::string name = file.filename().string();
  const size_t pid_at = name.find('-', name.find('-', name.find('-') + 1) + 1) + 1;
  return pid_at != 0 && name.compare(pid_at, mine.size(), mine) == 0;
}

// The file is empty, or holds no more than the start of a recording's header: the program
// ended before its first samples were written. (Anything else goes to the WAV reader, which
// tells what is wrong with it.)
bool holds_header_at_most(const std::filesystem::path& file) {
  constexpr std::uintmax_t kHeader = 44;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kHeader) return false;
  std::ifstream in(file, std::ios::binary);
  char start[4] = {};
  in.read(start, 4);
  const auto got = static_cast<size_t>(in.gcount());
  return got == std::min<std::uintmax_t>(size, 4) && std::string_view(start, got) == std::string_view("RIFF", got);
}

// "10 minutes", "3 seconds": a recording limit in words.
std::string limit_words(double minutes) {
  char text[48];
  if (minutes >= 1) {
    std::snprintf(text, sizeof text, "%g minute%s", minutes, minutes == 1 ? "" : "s");
  } else {
    std::snprintf(text, sizeof text, "%g second%s", minutes * 60, minutes * 60 == 1 ? "" : "s");
  }
  return text;
}

// A recording of VESK holds at most this much more than its limit (RecordingFile's bound).
constexpr double kRecordingSlackSeconds = 10;
}  // namespace

void DictationSession::recovery_status(const std::string& text, const std::string& color) {
  std::lock_guard lock(_flights_mu);
  if (_flights.empty()) _surface.status(text, color);
}

void DictationSession::tell_not_on_disk(Dictation& d, const std::string& reason) {
  const std::string dash = "\xE2\x80\x94";
  log_api().error("The recording goes on in memory only: %s", reason);
  if (d.stage == Dictation::kCancelled) return;  // dropped anyway
  announce_pill(d, "Recording... not kept on disk", "red");
  announce_status(d, "Recording... not kept on disk " + dash + " " + reason, "red");
  // The file's name tells when the recording began; a file that could not be made, now.
  std::string began;
  if (d.disk_file) {
    began = recording_time_label(*d.disk_file);
  } else {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char hm[8];
    std::strftime(hm, sizeof hm, "%H:%M", &tm);
    began = hm;
  }
  add_file_notice("The recording that began at " + began + " could not be written to disk (" + reason +
                  "). It goes on in memory, and its words are delivered as usual, but they are lost if VESK ends "
                  "before that.");
}

void DictationSession::recover_recordings() {
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& file : leftover_recordings(recordings_folder())) {
    // The recordings of this run are not left over.
    if (!made_by_this_run(file)) files.push_back(file);
  }
  if (files.empty()) return;
  const std::set<std::string> in_history = History(app_paths().history_file).recordings();
  bool told_progress = false;
  for (const std::filesystem::path& file : files) {
    if (_stop_recovery) break;
    const std::string name = file.filename().string();
    const std::string when = recording_time_label(file);
    std::error_code ec;
    if (in_history.count(name)) {
      // Its text reached the history before the program ended: done.
      log_api().info("The recording %s is in the history already; removed", name);
      std::filesystem::remove(file, ec);
      continue;
    }
    repair_recording_header(file);
    if (holds_header_at_most(file)) {
      // Ended before a sample was written: nothing was said that could be lost.
      log_api().info("The recording %s holds no sound; removed", name);
      std::filesystem::remove(file, ec);
      continue;
    }
    log_api().info("Recovering the dictation from %s (%s)", when, file.string());
    Dictation d;
    d.audio_file = file;
    try {
      WavReader wav(file);
      if (wav.frames() == 0) {
        log_api().info("The recording %s holds no sound; removed", name);
        std::filesystem::remove(file, ec);
        continue;
      }
      const double minutes = cap_minutes();
      const double seconds = static_cast<double>(wav.frames()) / std::max(wav.rate(), 1);
      if (seconds > minutes * 60 + kRecordingSlackSeconds) {
        // No dictation of VESK is that long: not what the user dictated, or made under a
        // higher limit. Kept for the user, never tried at each start.
        log_api().warning("The recording %s lasts %s s, longer than the limit of %s minutes; kept aside", name,
                          seconds_tenths(seconds), minutes);
        const std::filesystem::path kept = file.parent_path() / ("unrecovered-" + name);
        std::filesystem::rename(file, kept, ec);
        add_file_notice("A dictation from " + when + " was not recovered: its recording is longer than the recording limit (" +
                        limit_words(minutes) + "). Its recording is kept as " + (ec ? file : kept).string() + ".");
        continue;
      }
      const std::string label = "Recovering a dictation from " + when + " ... ";
      int shown = -1;
      const auto progress = [&](double share) {
        const int percent = static_cast<int>(share * 100);
        if (percent == shown) return;
        shown = percent;
        told_progress = true;
        recovery_status(label + std::to_string(percent) + " %", "yellow");
      };
      progress(0);
      std::optional<std::string> raw = _speech.transcribe_file(wav, progress, &_stop_recovery);
      if (!raw) {
        log_api().info("The dictation from %s held no speech", when);
        d.outcome = Dictation::kDropFile;
      } else {
        *raw = _speech.apply_your_words(repair_utf8(*raw));
        // The same rewrite as a dictation's.
        std::string processed = *raw;
        std::optional<std::string> instruction_name;
        const bool rewrite_asked = _rewriter.rewrite_task().has_value();
        {
          std::lock_guard lock(_recovery_mu);
          _recovery_rewrite = &d;
          d.stop_recognition = _stop_recovery.load();
        }
        rewrite(d, *raw, processed, instruction_name);
        {
          std::lock_guard lock(_recovery_mu);
          _recovery_rewrite = nullptr;
        }
        // The program ends: the file stays for the next start, which rewrites it whole.
        if (_stop_recovery) break;
        // A clear of the history meanwhile removed the file: its words stay out too.
        std::lock_guard clearing(_clear_mu);
        if (!std::filesystem::exists(file, ec)) {
          log_api().info("The dictation from %s was cleared while it was recovered", when);
          continue;
        }
        History(app_paths().history_file).append(*raw, processed, instruction_name, /*recovered=*/true, name);
        d.outcome = Dictation::kInHistory;
        add_file_notice("Recovered a dictation from " + when + " \xE2\x80\x94 its text is in the history" +
                        (rewrite_asked && !instruction_name ? " as spoken (the language model's rewrite failed)." : "."));
        settle_recording(d);
        continue;
      }
    } catch (const RecognitionCancelled&) {
      log_api().info("The recovery of the dictation from %s stopped; it is tried again at the next start", when);
      break;
    } catch (const std::exception& e) {
      log_api().error("The dictation from %s could not be recovered: %s", when, e.what());
      // Not tried again at every start: it is kept under another name for the user.
      const std::filesystem::path kept = file.parent_path() / ("unrecovered-" + name);
      std::filesystem::rename(file, kept, ec);
      add_file_notice("A dictation from " + when + " could not be recovered (" + e.what() + "). Its recording is kept as " +
                      (ec ? file : kept).string() + ".");
      continue;
    }
    settle_recording(d);
  }
  if (told_progress && !_stop_recovery && _speech.has_model()) {
    recovery_status(_speech.ready_status(), _speech.fell_back_to_cpu() ? "yellow" : "green");
  }
}

void DictationSession::start_recovery() {
  if (_recovering.exchange(true)) return;
  if (_recovery.joinable()) _recovery.join();
  _recovery = start_joinable_thread("recovery", [this] {
    try {
      recover_recordings();
    } catch (const std::exception& e) {
      log_api().error("The recovery of earlier recordings failed: %s", e.what());
    }
    _recovering = false;
  });
}

void DictationSession::clear_recordings() {
  std::lock_guard clearing(_clear_mu);
  const std::filesystem::path folder = recordings_folder();
  std::set<std::filesystem::path> under_way;
  {
    std::lock_guard files(_files_mu);
    under_way = _files_under_way;
  }
  std::vector<std::filesystem::path> gone;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = name == kLastRecording || name.rfind("recording-", 0) == 0 || name.rfind("unrecovered-", 0) == 0;
    if (ours && it->path().extension() == ".wav" && !under_way.count(it->path())) gone.push_back(it->path());
  }
  for (const std::filesystem::path& file : gone) {
    std::filesystem::remove(file, ec);
    if (ec) log_api().warning("The recording %s could not be removed: %s", file.string(), ec.message());
  }
}

// Answers at once with an error or ok, and recognises on a thread of its own. Later failures
// appear in the status line, not in this answer. The new text goes to the page and the history and
// is not pasted. `audio_file` is left empty, so the kept recording stays and can be tried again.
Json DictationSession::retry_last() {
  const std::filesystem::path file = recordings_folder() / kLastRecording;
  if (!has_last_recording()) return Json{{"error", "There is no kept recording to recognise again"}};
  if (!_speech.has_model()) return Json{{"error", "No model loaded \xE2\x80\x94 install one first"}};
  start_thread("retry", [this, file] {
    auto d = begin_dictation();
    // Nothing to cancel here but the wait: it is a dictation that delivers nothing.
    move_stage(*d, Dictation::kDelivering);
    announce_pill(*d, "Transcribing...", "yellow");
    announce_status(*d, "Transcribing...", "yellow");
    try {
      const auto recording = read_recording(file);
      std::optional<std::string> raw = _speech.transcribe(recording, recording->rate, /*release=*/true);
      if (!raw) {
        announce_outcome(*d, "No speech detected", "");
      } else {
        *raw = _speech.apply_your_words(repair_utf8(*raw));
        std::string processed = *raw;
        std::optional<std::string> instruction_name;
        rewrite(*d, *raw, processed, instruction_name);
        show_transcription(*raw, processed, instruction_name);
        log_api().info("The kept recording was recognised again (%d chars)", count_chars(*raw));
        announce_outcome(*d, "Recognised again \xE2\x80\x94 the new text is in the history", "green");
      }
    } catch (const std::exception& e) {
      log_api().error("Retry failed: %s", e.what());
      announce_outcome(*d, std::string("Retry failed \xE2\x80\x94 ") + e.what(), "red");
    }
    end_dictation(*d);
  });
  return Json{{"ok", true}};
}

// ---- input devices ------------------------------------------------------------------------

std::string microphone_failure_text(const std::string& reason) {
  return "No microphone could be opened (" + reason +
         "). Check that a microphone is connected and not muted, that the sound server (PipeWire or "
         "PulseAudio) is running, and the Microphone choice on the Dictate tab.";
}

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
  // The id -1 stands for the system's default device, here as in set_device and in the saved
  // setting.
  Json out = Json::array({Json{{"id", -1}, {"name", "Default (System)"}}});
  if (_deps.audio) {
    for (auto& d : get_input_devices(*_deps.audio)) out.push_back(d);
  }
  return out;
}

// For the default device a failed query or an odd rate falls back to SAMPLE_RATE. For a device
// chosen by id both throw, before any field or setting has been changed. A recording under way
// keeps its rate, which it copied at its start.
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
    // Written as a negated range so that NaN is refused as well.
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
        // A saved device that is no longer listed leaves `choice` at -1, the default.
        if (d["id"].get<long long>() == saved.get<long long>()) choice = d["id"].get<int>();
      }
    } catch (...) {
      choice = -1;
    }
  }
  try {
    // set_device also saves what it is given, so a device that is missing at this start is
    // replaced by the default in the settings too.
    set_device(choice);
  } catch (const std::exception& e) {
    // The device vanished between the listing and the query: fall back to the default so
    // that start-up goes on to load the speech model.
    log_api().warning("Input device %s is not available (%s); using the default", choice, e.what());
    set_device(-1);
  }
}

}  // namespace vesk
