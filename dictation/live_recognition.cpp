#include "dictation/live_recognition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/logging.h"
#include "core/paths.h"
#include "dictation/preferences.h"
#include "dictation/whisper_speech.h"

namespace vesk {

LiveRecognizer::LiveRecognizer(SpeechHolder& speech, int rate, std::filesystem::path vad_model, LivePauseRule rule,
                               bool previews)
    : _speech(speech), _rate(rate), _vad_path(std::move(vad_model)), _rule(rule), _show_previews(previews) {
  _worker = std::thread([this] { work(); });
  _follower = std::thread([this] { follow(); });
}

LiveRecognizer::~LiveRecognizer() {
  cancel();
  if (_worker.joinable()) _worker.join();
  if (_follower.joinable()) _follower.join();
}

void LiveRecognizer::push(const float* samples, unsigned long frames) {
  if (_cancelled.load(std::memory_order_relaxed) || frames == 0) return;
  std::vector<float> block(samples, samples + frames);
  {
    std::lock_guard lock(_follow_in_mu);
    if (!_follow_stop) _follow_incoming.push_back(block);
  }
  _follow_cv.notify_one();
  {
    std::lock_guard lock(_mu);
    _incoming.push_back(std::move(block));
  }
  _cv.notify_one();
}

void LiveRecognizer::stop_following() {
  {
    std::lock_guard lock(_follow_in_mu);
    _follow_stop = true;
    _follow_incoming.clear();
  }
  _follow_cv.notify_all();
}

void LiveRecognizer::follow() {
  try {
    VoiceActivity activity(_rate, _vad_path, _rule.speech);
    const double frame = PartRecognizer::frame_seconds();
    std::vector<std::vector<float>> blocks;
    std::vector<float> probs;
    while (true) {
      {
        std::unique_lock lock(_follow_in_mu);
        _follow_cv.wait(lock, [this] { return !_follow_incoming.empty() || _follow_stop; });
        if (_follow_stop) return;
        blocks.swap(_follow_incoming);
      }
      for (const auto& b : blocks) activity.add(b.data(), b.size(), probs);
      blocks.clear();
      probs.clear();
      const VoiceActivity::Heard& h = activity.heard();
      std::lock_guard lock(_follow_mu);
      _hearing = Hearing{static_cast<double>(h.frames) * frame, static_cast<double>(h.speech_frames) * frame,
                         static_cast<double>(h.frames - h.after_last_speech) * frame};
    }
  } catch (const std::exception& e) {
    // The parts are cut by the worker's own model; only the auto-stop and the pill's meter of
    // speech go without this.
    log_api().warning("Following the speech failed (%s); auto-stop is off for this recording", e.what());
  }
}

void LiveRecognizer::cancel() {
  stop_following();
  {
    std::lock_guard lock(_mu);
    _cancelled_flag = true;
  }
  _cancelled = true;
  _cv.notify_all();
}

std::optional<std::string> LiveRecognizer::finish() {
  stop_following();
  std::unique_lock lock(_mu);
  _stopping = true;
  _cv.notify_all();
  _cv.wait(lock, [this] { return _ended.load(); });
  if (_cancelled_flag) return std::nullopt;
  if (_failed) throw std::runtime_error(_failure);
  return _text;
}

std::vector<RecordingPart> LiveRecognizer::parts() const {
  std::lock_guard lock(_mu);
  return _parts;
}

LiveRecognizer::Hearing LiveRecognizer::hearing() const {
  std::lock_guard lock(_follow_mu);
  return _hearing;
}

std::pair<std::string, std::uint64_t> LiveRecognizer::words_so_far() const {
  std::lock_guard lock(_follow_mu);
  return {_words, _words_version};
}

void LiveRecognizer::publish(const PartRecognizer& parts) {
  std::string words = parts.text_so_far();
  // Words before a pause that comes early in a part are recognised in case the user stops
  // there, but not shown: alone they are recognised worse than with the words that follow.
  if (_provisional && _provisional->parts == parts.parts().size() && _provisional->text &&
      _provisional->frames >= static_cast<size_t>(_rule.min_ready_frames)) {
    words = join_without_repeat(words, *_provisional->text);
  }
  // A preview of the same part covers more of it than the words up to its last pause.
  if (_preview && _preview->parts == parts.parts().size() && _preview->text &&
      (!_provisional || _provisional->parts != _preview->parts || _preview->frames > _provisional->frames)) {
    words = join_without_repeat(parts.text_so_far(), *_preview->text);
  }
  std::lock_guard lock(_follow_mu);
  if (words != _words) {
    _words = std::move(words);
    ++_words_version;
  }
}

namespace {

// Whether the words up to the cut `pause` of the open frames may be recognised on their own:
// they are long enough, or nothing but silence follows them (a short phrase that ends the
// dictation loses nothing by being cut off its silence).
bool ready_at(const std::vector<float>& probs, size_t pause, const LivePauseRule& rule) {
  if (pause >= static_cast<size_t>(rule.min_ready_frames)) return true;
  return std::none_of(probs.begin() + static_cast<long>(std::min(pause, probs.size())), probs.end(),
                      [&](float p) { return p >= rule.speech; });
}

}  // namespace

void LiveRecognizer::recognise_ready(PartRecognizer& parts) {
  const std::optional<size_t> pause = find_last_pause(parts.open_probs(), _rule);
  if (!pause || !ready_at(parts.open_probs(), *pause, _rule)) return;
  const size_t cut = parts.parts().size();
  if (_provisional && _provisional->parts == cut && _provisional->frames == *pause) return;
  try {
    // A stop while this runs lets it end: dropping it for an earlier pause's words would leave
    // other words to recognise at the stop, cut where a quiet machine would not have cut them.
    _provisional = Provisional{cut, *pause, parts.recognise_ahead(*pause, &_cancelled)};
  } catch (const RecognitionCancelled&) {
    if (_cancelled) throw;
    return;
  }
  ++_ready_passes;
}

namespace {

// Speech without a pause is previewed once this much more of it has come (1.6 s)...
constexpr size_t kPreviewFrames = 50;
// ...while its part is no longer than this (20 s): a longer one is cut at its quietest soon.
constexpr size_t kLongestPreviewFrames = 625;

}  // namespace

void LiveRecognizer::recognise_preview(PartRecognizer& parts) {
  const std::vector<float>& probs = parts.open_probs();
  const size_t cut = parts.parts().size();
  size_t shown = 0;
  if (_provisional && _provisional->parts == cut) shown = _provisional->frames;
  if (_preview && _preview->parts == cut) shown = std::max(shown, _preview->frames);
  // Each preview waits for at least twice the audio it took to recognise the last, so that on
  // a slow model or a busy machine previews never hold up the parts themselves.
  const double frame = PartRecognizer::frame_seconds();
  const auto cost_frames = static_cast<size_t>(std::chrono::duration<double>(_preview_cost).count() * 2 / frame);
  if (probs.size() > kLongestPreviewFrames || probs.size() < shown + std::max(kPreviewFrames, cost_frames)) return;
  if (std::none_of(probs.begin() + static_cast<long>(shown), probs.end(), [this](float p) { return p >= _rule.speech; })) {
    return;
  }
  {
    // Behind the microphone: the parts come first.
    std::lock_guard lock(_mu);
    size_t waiting = 0;
    for (const auto& b : _incoming) waiting += b.size();
    if (waiting > static_cast<size_t>(_rate) / 2) return;
  }
  const auto began = std::chrono::steady_clock::now();
  try {
    _preview = Provisional{cut, probs.size(), parts.recognise_ahead(probs.size(), &_cancelled)};
  } catch (const RecognitionCancelled&) {
    if (_cancelled) throw;
    return;
  }
  _preview_cost = std::chrono::steady_clock::now() - began;
  ++_previews;
}

void LiveRecognizer::work() {
  std::string failure;
  std::vector<RecordingPart> done;
  std::optional<std::string> text;
  try {
    PartRecognizer parts(_speech, _rate, _vad_path, _rule, &_cancelled);
    std::vector<std::vector<float>> blocks;
    while (true) {
      bool stopping = false;
      {
        std::unique_lock lock(_mu);
        _cv.wait_for(lock, std::chrono::milliseconds(200),
                     [this] { return !_incoming.empty() || _stopping || _cancelled_flag; });
        if (_cancelled_flag) break;
        blocks.swap(_incoming);
        stopping = _stopping;
      }
      for (auto& b : blocks) parts.add(b.data(), b.size());
      blocks.clear();
      if (!stopping) {
        publish(parts);
        while (!_cancelled && parts.next_part()) {
          ++_stretches;
          publish(parts);
        }
        // Ready for a stop: the words up to the last pause, recognised again whenever a later
        // pause comes, until the part is long enough to be cut for good.
        if (!_cancelled && parts.has_vad()) {
          recognise_ready(parts);
          if (_show_previews && !_cancelled) recognise_preview(parts);
          publish(parts);
        }
        continue;
      }
      // Every block is in. The parts that ended before the stop are cut as they would have
      // been while recording, and the rest is cut at its last pause: where it is cut depends
      // on the sound alone, never on how far a busy worker had come. The words up to that
      // pause were mostly recognised before the stop; only those after it are left.
      parts.flush();
      while (!_cancelled && parts.next_part()) {
      }
      const size_t at_stop = parts.parts().size();
      const std::optional<size_t> pause = parts.has_vad() ? find_last_pause(parts.open_probs(), _rule) : std::nullopt;
      if (!_cancelled && pause && ready_at(parts.open_probs(), *pause, _rule)) {
        if (_provisional && _provisional->parts == at_stop && _provisional->frames == *pause) {
          ++_reused;
          parts.cut_recognised(*pause, _provisional->text);
        } else {
          parts.cut_recognised(*pause, parts.recognise_ahead(*pause, &_cancelled));
        }
      }
      const size_t reused = parts.parts().size();
      text = parts.finish();
      double tail = 0;
      for (size_t i = reused; i < parts.parts().size(); ++i) {
        if (parts.parts()[i].speech) tail += static_cast<double>(parts.parts()[i].end - parts.parts()[i].begin);
      }
      _tail_seconds = tail / _rate;
      done = parts.parts();
      log_api().info("Recognised while speaking: %s parts, the part before the last pause %s, %s s left at the stop",
                     _stretches.load(), _reused.load() > 0 ? "ready" : "recognised at the stop",
                     std::round(_tail_seconds.load() * 10) / 10);
      break;
    }
  } catch (const RecognitionCancelled&) {
    if (!_cancelled) failure = "recognition cancelled";
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "recognition failed";
  } catch (...) {
    failure = "recognition failed";
  }
  {
    std::lock_guard lock(_mu);
    _failed = !failure.empty();
    _failure = failure;
    _text = text;
    _parts = std::move(done);
    _ended = true;
  }
  _cv.notify_all();
}

std::shared_ptr<LiveRecognizer> start_live_recognition(SpeechHolder& speech, const Settings& config, int rate) {
  if (config.get("recognise_while_speaking") == Json(false)) return nullptr;
  return std::make_shared<LiveRecognizer>(speech, rate, app_paths().models_dir / VAD_MODEL_FILE, LivePauseRule{},
                                          DictationPreferences::read(config).live_text);
}

std::optional<std::string> recognise_recording(SpeechHolder& speech, LiveRecognizer* live,
                                               const KeptRecording& recording,
                                               const std::atomic<bool>* cancel) {
  if (live) {
    try {
      return live->finish();
    } catch (const std::exception& e) {
      // The whole recording is still there.
      log_api().warning("Recognition while speaking failed (%s); recognising the whole recording", e.what());
    }
  }
  if (cancel && cancel->load()) throw RecognitionCancelled();
  const std::shared_ptr<AudioBuffer> audio = recording.audio();
  return speech.transcribe(audio, audio->rate, /*release=*/true, cancel);
}

}  // namespace vesk
