#include "dictation/live_recognition.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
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

whisper_vad_context* vad_of(void* p) { return static_cast<whisper_vad_context*>(p); }

}  // namespace

std::optional<size_t> find_stretch_end(const std::vector<float>& probs, const LivePauseRule& rule) {
  int speech = 0;
  int silent_run = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    const float p = probs[i];
    if (p >= rule.speech) ++speech;
    silent_run = p < rule.silence ? silent_run + 1 : 0;
    if (silent_run >= rule.pause_frames && speech >= rule.min_speech_frames) {
      const size_t cut = i + 1 - static_cast<size_t>(silent_run) + static_cast<size_t>(rule.pause_frames / 2);
      if (cut >= static_cast<size_t>(rule.min_stretch_frames)) return cut;
    }
  }
  if (probs.size() >= static_cast<size_t>(rule.max_stretch_frames)) {
    const size_t from = probs.size() - std::min(probs.size(), kQuietSearchFrames);
    const auto quietest = std::min_element(probs.begin() + static_cast<long>(from), probs.end());
    return static_cast<size_t>(quietest - probs.begin()) + 1;
  }
  return std::nullopt;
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
  _cv.notify_all();
}

std::optional<std::string> LiveRecognizer::finish() {
  std::unique_lock lock(_mu);
  _stopping = true;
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

void LiveRecognizer::recognise_until(size_t raw_end) {
  const size_t n = std::min<size_t>(raw_end > _raw_base ? raw_end - _raw_base : 0, _raw.size());
  std::vector<std::vector<float>> blocks{std::vector<float>(_raw.begin(), _raw.begin() + static_cast<long>(n))};
  _raw.erase(_raw.begin(), _raw.begin() + static_cast<long>(n));
  _raw_base += n;
  const std::vector<float> samples = resample_recording(blocks, _rate, SAMPLE_RATE, true);
  if (samples.empty()) return;
  const std::optional<std::string> text =
      _speech.recognise(samples, _so_far.empty() ? std::nullopt : std::optional<std::string>(_so_far));
  if (text) _so_far += (_so_far.empty() ? "" : " ") + *text;
}

bool LiveRecognizer::recognise_finished_stretch() {
  const std::optional<size_t> end = find_stretch_end(_probs, _rule);
  if (!end) return false;
  const auto last = _probs.begin() + static_cast<long>(*end);
  const long speech = std::count_if(_probs.begin(), last, [this](float p) { return p >= _rule.speech; });
  _probs.erase(_probs.begin(), last);
  _cut_frame += *end;
  // The cut in samples at the recording's rate, never past what the model has seen.
  const size_t raw_end = static_cast<size_t>(_cut_frame * kFrame * static_cast<uint64_t>(_rate) / SAMPLE_RATE);
  if (speech >= _rule.min_speech_frames) {
    recognise_until(raw_end);
    ++_stretches;
  } else {
    const size_t n = std::min<size_t>(raw_end > _raw_base ? raw_end - _raw_base : 0, _raw.size());
    _raw.erase(_raw.begin(), _raw.begin() + static_cast<long>(n));
    _raw_base += n;
  }
  return true;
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
        continue;
      }
      // Every block is in. The stretches finished before the stop are cut as they would have
      // been while recording (where the recording is cut depends on its sound alone), then the
      // tail after the last cut is recognised, unless the model heard no speech in it.
      if (_vad && !_vad_pending.empty()) {
        _vad_pending.resize((_vad_pending.size() + kFrame - 1) / kFrame * kFrame, 0.0f);
        feed_vad();
      }
      while (!_cancelled && recognise_finished_stretch()) {
      }
      _tail_seconds = static_cast<double>(_raw.size()) / _rate;
      const bool speech_in_tail =
          !_vad || std::any_of(_probs.begin(), _probs.end(), [this](float p) { return p >= _rule.speech; });
      // A recording too short to hold a word gives nothing, as a whole recording does.
      const bool long_enough = static_cast<double>(_raw_total) >= MIN_AUDIO_SECONDS * _rate;
      if (speech_in_tail && long_enough && !_cancelled) recognise_until(_raw_total);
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
