#include "dictation/live_recognition.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/logging.h"
#include "core/paths.h"
#include "dictation/catalogue.h"
#include "dictation/resampler.h"
#include "dictation/whisper_speech.h"

namespace vesk {

namespace {

// The voice-activity model reads frames of 512 samples at 16 kHz.
constexpr size_t kFrame = 512;
// A stretch cut for its length is cut at its quietest frame within its last 10 s.
constexpr size_t kQuietSearchFrames = 312;
// Silence kept after the last word of a recording (0.5 s).
constexpr size_t kTailMargin = 16;

whisper_vad_context* vad_of(void* p) { return static_cast<whisper_vad_context*>(p); }

// Calls `at(cut)` for every pause in `probs` that follows enough speech (counted from the first
// frame), with the cut half-way into that pause, until `at` returns true.
template <typename At>
void each_pause_cut(const std::vector<float>& probs, const LivePauseRule& rule, At at) {
  int speech = 0;
  int silent_run = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    const float p = probs[i];
    if (p >= rule.speech) ++speech;
    silent_run = p < rule.silence ? silent_run + 1 : 0;
    if (silent_run == rule.pause_frames && speech >= rule.min_speech_frames &&
        at(i + 1 - static_cast<size_t>(silent_run) + static_cast<size_t>(rule.pause_frames / 2))) {
      return;
    }
  }
}

}  // namespace

std::optional<size_t> find_stretch_end(const std::vector<float>& probs, const LivePauseRule& rule) {
  std::optional<size_t> end;
  each_pause_cut(probs, rule, [&](size_t cut) {
    if (cut >= static_cast<size_t>(rule.min_stretch_frames)) end = cut;
    return end.has_value();
  });
  if (end) return end;
  if (probs.size() >= static_cast<size_t>(rule.max_stretch_frames)) {
    const size_t from = probs.size() - std::min(probs.size(), kQuietSearchFrames);
    const auto quietest = std::min_element(probs.begin() + static_cast<long>(from), probs.end());
    return static_cast<size_t>(quietest - probs.begin()) + 1;
  }
  return std::nullopt;
}

std::optional<size_t> find_last_pause(const std::vector<float>& probs, const LivePauseRule& rule) {
  std::optional<size_t> last;
  each_pause_cut(probs, rule, [&](size_t cut) {
    last = cut;
    return false;
  });
  return last;
}

LiveRecognizer::LiveRecognizer(SpeechHolder& speech, int rate, std::filesystem::path vad_model, LivePauseRule rule)
    : _speech(speech), _rate(rate), _vad_path(std::move(vad_model)), _rule(rule) {
  _worker = std::thread([this] { work(); });
}

LiveRecognizer::~LiveRecognizer() {
  cancel();
  if (_worker.joinable()) _worker.join();
}

void LiveRecognizer::push(const float* samples, unsigned long frames) {
  if (_cancelled.load(std::memory_order_relaxed) || frames == 0) return;
  std::vector<float> block(samples, samples + frames);
  {
    std::lock_guard lock(_mu);
    _incoming.push_back(std::move(block));
  }
  _cv.notify_one();
}

void LiveRecognizer::cancel() {
  {
    std::lock_guard lock(_mu);
    _cancelled_flag = true;
  }
  _cancelled = true;
  _drop_ready = true;
  _cv.notify_all();
}

std::optional<std::string> LiveRecognizer::finish() {
  std::unique_lock lock(_mu);
  _stopping = true;
  if (_has_ready) _drop_ready = true;
  _cv.notify_all();
  _cv.wait(lock, [this] { return _ended.load(); });
  if (_cancelled_flag) return std::nullopt;
  if (_failed) throw std::runtime_error(_failure);
  return _text;
}

void LiveRecognizer::take_blocks(std::vector<std::vector<float>>& blocks) {
  for (auto& b : blocks) {
    _raw.insert(_raw.end(), b.begin(), b.end());
    _raw_total += b.size();
  }
  blocks.clear();
}

void LiveRecognizer::feed_vad() {
  // A plain linear interpolation to 16 kHz is enough for the voice-activity model; the
  // recogniser gets the stretches through the recording's resampler.
  const uint64_t rate = static_cast<uint64_t>(_rate);
  while (true) {
    const uint64_t num = _vad_out * rate;
    const uint64_t i = num / SAMPLE_RATE;
    if (i + 1 >= _raw_total) break;
    const float frac = static_cast<float>(num % SAMPLE_RATE) / static_cast<float>(SAMPLE_RATE);
    const float a = _raw[i - _raw_base];
    const float b = _raw[i + 1 - _raw_base];
    _vad_pending.push_back(a + (b - a) * frac);
    ++_vad_out;
  }
  const size_t whole = _vad_pending.size() / kFrame * kFrame;
  if (whole == 0) return;
  if (!whisper_vad_detect_speech_no_reset(vad_of(_vad), _vad_pending.data(), static_cast<int>(whole))) {
    throw std::runtime_error("the voice-activity model failed");
  }
  const int n = whisper_vad_n_probs(vad_of(_vad));
  const float* p = whisper_vad_probs(vad_of(_vad));
  _probs.insert(_probs.end(), p, p + std::min<size_t>(static_cast<size_t>(n), whole / kFrame));
  _vad_pending.erase(_vad_pending.begin(), _vad_pending.begin() + static_cast<long>(whole));
}

size_t LiveRecognizer::raw_samples_of(size_t frames) const {
  if (frames == std::numeric_limits<size_t>::max()) return _raw.size();
  // The frame boundary in samples at the recording's rate, never past what was received.
  const uint64_t end = (_cut_frame + frames) * kFrame * static_cast<uint64_t>(_rate) / SAMPLE_RATE;
  return static_cast<size_t>(std::min<uint64_t>(end > _raw_base ? end - _raw_base : 0, _raw.size()));
}

std::optional<std::string> LiveRecognizer::recognise_frames(size_t frames, bool filter_silence,
                                                            const std::atomic<bool>* cancel) {
  const size_t n = raw_samples_of(frames);
  std::vector<std::vector<float>> blocks{std::vector<float>(_raw.begin(), _raw.begin() + static_cast<long>(n))};
  const std::vector<float> samples = resample_recording(blocks, _rate, SAMPLE_RATE, true);
  if (samples.empty()) return std::nullopt;
  return _speech.recognise(samples, _so_far.empty() ? std::nullopt : std::optional<std::string>(_so_far),
                           filter_silence || _vad == nullptr, cancel);
}

void LiveRecognizer::drop_frames(size_t frames, const std::optional<std::string>& text) {
  const size_t n = raw_samples_of(frames);
  _raw.erase(_raw.begin(), _raw.begin() + static_cast<long>(n));
  _raw_base += n;
  _probs.erase(_probs.begin(), _probs.begin() + static_cast<long>(std::min(frames, _probs.size())));
  _cut_frame += frames;
  if (text) _so_far += (_so_far.empty() ? "" : " ") + *text;
  _provisional.reset();
  _has_ready = false;
}

bool LiveRecognizer::recognise_finished_stretch() {
  const std::optional<size_t> end = find_stretch_end(_probs, _rule);
  if (!end) return false;
  const long speech =
      std::count_if(_probs.begin(), _probs.begin() + static_cast<long>(*end), [this](float p) { return p >= _rule.speech; });
  if (speech >= _rule.min_speech_frames) {
    drop_frames(*end, recognise_frames(*end, true, &_cancelled));
    ++_stretches;
  } else {
    drop_frames(*end, std::nullopt);
  }
  return true;
}

void LiveRecognizer::recognise_before_last_pause() {
  const std::optional<size_t> pause = find_last_pause(_probs, _rule);
  if (!pause || *pause < static_cast<size_t>(_rule.min_ready_frames)) return;
  if (_provisional && _provisional->frames == *pause) return;
  try {
    // A stop while this runs drops it when an earlier part is ready: that part and a few more
    // words at the stop cost less than waiting for this one.
    _provisional = Provisional{*pause, recognise_frames(*pause, true, &_drop_ready)};
    _has_ready = true;
  } catch (const RecognitionCancelled&) {
    return;
  }
  ++_ready_passes;
}

void LiveRecognizer::work() {
  std::string failure;
  try {
    std::error_code ec;
    if (!_vad_path.empty() && std::filesystem::exists(_vad_path, ec)) {
      route_whisper_logs();
      whisper_vad_context_params vp = whisper_vad_default_context_params();
      vp.n_threads = 1;
      vp.use_gpu = false;
      _vad = whisper_vad_init_from_file_with_params(_vad_path.c_str(), vp);
      if (!_vad) log_api().warning("Voice-activity model %s not loaded; recognising at stop", _vad_path.string());
      // A new context's recurrent state is not cleared by whisper.cpp: left as it is, it
      // can hold whatever the allocator had there, and the model may then hear no speech
      // in a whole recording.
      if (_vad) whisper_vad_reset_state(vad_of(_vad));
    }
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
      take_blocks(blocks);
      if (_vad) feed_vad();
      if (!stopping) {
        while (!_cancelled && recognise_finished_stretch()) {
        }
        // Ready for a stop: the words up to the last pause, recognised again whenever a later
        // pause comes, until the stretch is long enough to be cut for good.
        if (!_cancelled && _vad) recognise_before_last_pause();
        continue;
      }
      // Every block is in. The stretches finished before the stop are cut as they would have
      // been while recording (where they are cut depends on the sound alone). Then the part up
      // to the last pause that was recognised before the stop is used as it is, however many
      // words came after it: only those are left. Without one (the recording was fed faster
      // than the worker followed), the rest is cut at its last pause.
      if (_vad && !_vad_pending.empty()) {
        _vad_pending.resize((_vad_pending.size() + kFrame - 1) / kFrame * kFrame, 0.0f);
        feed_vad();
      }
      while (!_cancelled && recognise_finished_stretch()) {
      }
      if (!_cancelled && _vad) {
        if (_provisional) {
          ++_reused;
          const Provisional ready = *_provisional;
          drop_frames(ready.frames, ready.text);
        } else if (const std::optional<size_t> pause = find_last_pause(_probs, _rule)) {
          drop_frames(*pause, recognise_frames(*pause, true));
        }
      }
      // The tail, unless the model heard no speech in it. It is cut to its speech with half a
      // second either side and goes to whisper.cpp as it is: its own voice-activity filter
      // would run the model over it again, which costs about as much as recognising it.
      const auto is_speech = [this](float p) { return p >= _rule.speech; };
      const auto first_speech = std::find_if(_probs.begin(), _probs.end(), is_speech);
      const bool speech_in_tail = !_vad || first_speech != _probs.end();
      // A recording too short to hold a word gives nothing, as a whole recording does.
      const bool long_enough = static_cast<double>(_raw_total) >= MIN_AUDIO_SECONDS * _rate;
      if (speech_in_tail && long_enough && !_cancelled) {
        size_t frames = std::numeric_limits<size_t>::max();
        if (_vad) {
          const size_t first = static_cast<size_t>(first_speech - _probs.begin());
          if (first > kTailMargin) drop_frames(first - kTailMargin, std::nullopt);
          const auto last = std::find_if(_probs.rbegin(), _probs.rend(), is_speech);
          frames = std::min(_probs.size(), static_cast<size_t>(_probs.rend() - last) + kTailMargin);
        }
        _tail_seconds = static_cast<double>(raw_samples_of(frames)) / _rate;
        drop_frames(frames, recognise_frames(frames, /*filter_silence=*/false));
      }
      log_api().info("Recognised while speaking: %s stretches, the part before the last pause %s, %s s left at the stop",
                     _stretches.load(), _reused.load() > 0 ? "ready" : "recognised at the stop",
                     std::round(_tail_seconds.load() * 10) / 10);
      break;
    }
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "recognition failed";
  } catch (...) {
    failure = "recognition failed";
  }
  if (_vad) whisper_vad_free(vad_of(_vad));
  _vad = nullptr;
  {
    std::lock_guard lock(_mu);
    _failed = !failure.empty();
    _failure = failure;
    if (!_so_far.empty()) _text = _so_far;
    _ended = true;
  }
  _cv.notify_all();
}

std::shared_ptr<LiveRecognizer> start_live_recognition(SpeechHolder& speech, const Settings& config, int rate) {
  if (config.get("recognise_while_speaking") == Json(false)) return nullptr;
  return std::make_shared<LiveRecognizer>(speech, rate, app_paths().models_dir / VAD_MODEL_FILE);
}

std::optional<std::string> recognise_recording(SpeechHolder& speech, LiveRecognizer* live,
                                               const std::shared_ptr<AudioBuffer>& recording) {
  if (live) {
    try {
      return live->finish();
    } catch (const std::exception& e) {
      // The whole recording is still there.
      log_api().warning("Recognition while speaking failed (%s); recognising the whole recording", e.what());
    }
  }
  return speech.transcribe(recording, recording->rate, /*release=*/true);
}

}  // namespace vesk
