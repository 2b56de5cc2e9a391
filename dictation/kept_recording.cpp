/*
 * Collects a recording block by block, resampled to 16 kHz and held as 16-bit integers to save
 * memory, and hands it back as float blocks. Where the resampler does not support the input rate,
 * the blocks are kept unchanged instead. finish() must come last, as it flushes and drops the
 * resampler.
 */
#include "dictation/kept_recording.h"

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {
constexpr int kRate = 16000;
constexpr size_t kBlock = kRate * 30;
}  // namespace

KeptRecording::KeptRecording(int rate) : _rate(rate) {
  if (StreamingResampler::supports(rate, kRate)) _resampler = std::make_unique<StreamingResampler>(rate, kRate);
}

void KeptRecording::add(const float* samples, size_t n) {
  std::lock_guard lock(_mu);
  _added += n;
  if (!_resampler) {
    _raw.emplace_back(samples, samples + n);
    return;
  }
  _out.clear();
  _resampler->push(samples, n, _out);
  keep(_out);
}

void KeptRecording::keep(const std::vector<float>& out) {
  _kept.reserve(_kept.size() + out.size());
  for (const float v : out) {
    // NaN and infinity become silence, and louder samples are clipped so they cannot overflow: 1.5
    // is stored as 32767, 0.5 as 16384.
    const float c = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    _kept.push_back(static_cast<std::int16_t>(std::lround(c * 32767.0f)));
  }
}

void KeptRecording::finish(std::vector<std::vector<float>> rest) {
  for (auto& block : rest) {
    // add() locks _mu itself, so the lock below waits until this loop is done.
    add(block.data(), block.size());
    std::vector<float>().swap(block);
  }
  std::lock_guard lock(_mu);
  if (_resampler) {
    _out.clear();
    _resampler->finish(_out);
    keep(_out);
    _resampler.reset();
    std::vector<float>().swap(_out);
  }
  _kept.shrink_to_fit();
}

double KeptRecording::seconds() const {
  std::lock_guard lock(_mu);
  // Counts input samples at the input rate, so samples still inside the resampler are included.
  return _rate > 0 ? static_cast<double>(_added) / _rate : 0.0;
}

std::shared_ptr<AudioBuffer> KeptRecording::audio() const {
  std::lock_guard lock(_mu);
  auto buffer = std::make_shared<AudioBuffer>();
  if (!_raw.empty()) {
    buffer->rate = _rate;
    buffer->blocks = _raw;
    return buffer;
  }
  buffer->rate = kRate;
  // Blocks hold up to 30 seconds: 1,000,000 samples give 480,000, 480,000 and 40,000.
  for (size_t i = 0; i < _kept.size(); i += kBlock) {
    const size_t n = std::min(kBlock, _kept.size() - i);
    std::vector<float> block(n);
    for (size_t k = 0; k < n; ++k) block[k] = static_cast<float>(_kept[i + k]) / 32767.0f;
    buffer->blocks.push_back(std::move(block));
  }
  return buffer;
}

}  // namespace vesk
