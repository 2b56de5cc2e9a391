#include "dictation/voice_activity.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logging.h"
#include "dictation/catalogue.h"
#include "dictation/whisper_speech.h"

namespace vesk {

namespace {

// Without the voice-activity model a frame's loudness stands in for it (this RMS and above
// count as loud).
constexpr float kLoudRms = 0.04f;

whisper_vad_context* vad_of(void* p) { return static_cast<whisper_vad_context*>(p); }

}  // namespace

VoiceActivity::VoiceActivity(int rate, const std::filesystem::path& model, float speech) : _rate(rate), _speech(speech) {
  if (rate <= 0) throw std::invalid_argument("a recording needs a sample rate");
  std::error_code ec;
  if (model.empty() || !std::filesystem::exists(model, ec)) return;
  // Anything else in its place (a FIFO would hold the recording's start until a writer came)
  // is not opened.
  if (!std::filesystem::is_regular_file(model, ec)) {
    log_api().warning("Voice-activity model %s is not a regular file; cutting the recording by its loudness",
                      model.string());
    return;
  }
  route_whisper_logs();
  whisper_vad_context_params vp = whisper_vad_default_context_params();
  vp.n_threads = 1;
  vp.use_gpu = false;
  _vad = whisper_vad_init_from_file_with_params(model.c_str(), vp);
  if (!_vad) log_api().warning("Voice-activity model %s not loaded; cutting the recording by its loudness", model.string());
  // A new context's recurrent state is not cleared by whisper.cpp: left as it is, it can hold
  // whatever the allocator had there, and the model may then hear no speech in a whole
  // recording.
  if (_vad) whisper_vad_reset_state(vad_of(_vad));
}

VoiceActivity::~VoiceActivity() {
  if (_vad) whisper_vad_free(vad_of(_vad));
}

void VoiceActivity::add(const float* samples, size_t n, std::vector<float>& probs) {
  if (n == 0) return;
  _raw.insert(_raw.end(), samples, samples + n);
  _raw_total += n;
  run(false, probs);
}

void VoiceActivity::flush(std::vector<float>& probs) { run(true, probs); }

void VoiceActivity::run(bool flush, std::vector<float>& probs) {
  // A plain linear interpolation to 16 kHz is enough for the voice-activity model; the
  // recogniser gets the parts through the recording's resampler.
  const uint64_t rate = static_cast<uint64_t>(_rate);
  while (true) {
    const uint64_t num = _out * rate;
    const uint64_t i = num / SAMPLE_RATE;
    if (i >= _raw_total || (i + 1 >= _raw_total && !flush)) break;
    const float frac = static_cast<float>(num % SAMPLE_RATE) / static_cast<float>(SAMPLE_RATE);
    const float a = _raw[i - _raw_base];
    const float b = i + 1 < _raw_total ? _raw[i + 1 - _raw_base] : a;
    _pending.push_back(a + (b - a) * frac);
    ++_out;
  }
  // The samples before the next one to interpolate from are not needed again.
  const uint64_t next = _out * rate / SAMPLE_RATE;
  if (next > _raw_base) {
    const uint64_t drop = std::min<uint64_t>(next - _raw_base, _raw.size());
    _raw.erase(_raw.begin(), _raw.begin() + static_cast<long>(drop));
    _raw_base += drop;
  }
  if (flush && _pending.size() % kFrame != 0) {
    _pending.resize((_pending.size() + kFrame - 1) / kFrame * kFrame, 0.0f);
  }
  const size_t whole = _pending.size() / kFrame * kFrame;
  if (whole == 0) return;
  if (_vad) {
    if (!whisper_vad_detect_speech_no_reset(vad_of(_vad), _pending.data(), static_cast<int>(whole))) {
      throw std::runtime_error("the voice-activity model failed");
    }
    const int n = whisper_vad_n_probs(vad_of(_vad));
    const float* p = whisper_vad_probs(vad_of(_vad));
    const size_t got = std::min<size_t>(static_cast<size_t>(n), whole / kFrame);
    probs.insert(probs.end(), p, p + got);
    for (const float* q = p; q < p + got; ++q) {
      ++_heard.frames;
      if (*q >= _speech) {
        ++_heard.speech_frames;
        _heard.after_last_speech = _heard.frames;
      }
    }
  } else {
    for (size_t f = 0; f < whole; f += kFrame) {
      double sum = 0;
      for (size_t k = 0; k < kFrame; ++k) sum += static_cast<double>(_pending[f + k]) * _pending[f + k];
      // Every frame counts as speech (nothing is left out unheard); the quieter ones less
      // so, which is where a part too long for one window is cut.
      const float rms = static_cast<float>(std::sqrt(sum / kFrame));
      probs.push_back(0.5f + 0.5f * std::min(1.0f, rms / kLoudRms));
      ++_heard.frames;
      ++_heard.speech_frames;
      _heard.after_last_speech = _heard.frames;
    }
  }
  _pending.erase(_pending.begin(), _pending.begin() + static_cast<long>(whole));
}

}  // namespace vesk
