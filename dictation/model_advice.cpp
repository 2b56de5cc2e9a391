#include "dictation/model_advice.h"

#include <cmath>

#include "dictation/catalogue.h"

namespace vesk {

namespace {

constexpr double kShortestTellingSeconds = 2;

bool fits_language(const SpeechModelEntry& m, const std::string& language) {
  return m.languages != "English only" || language == "en";
}

// From the work of the model measured and of `work`'s model (millions of weights); the
// measured one may be a folder put in place by hand.
std::optional<double> wait_seconds(int work, const RecognitionSpeed& speed) {
  const int measured = speech_model_work(speed.model);
  if (measured <= 0 || work <= 0) return std::nullopt;
  return kPlannedDictationSeconds * speed.seconds_per_second * work / measured;
}

}  // namespace

std::optional<RecognitionSpeed> RecognitionSpeed::read(const Settings& config) {
  const Json v = config.get("recognition_speed");
  if (!v.is_object() || !v.contains("model") || !v["model"].is_string() || !v.contains("seconds_per_second") ||
      !v["seconds_per_second"].is_number()) {
    return std::nullopt;
  }
  const double s = v["seconds_per_second"].get<double>();
  // Later code divides by this value, so zero, negative and non-finite figures count as no
  // measurement.
  if (!std::isfinite(s) || s <= 0) return std::nullopt;
  return RecognitionSpeed{v["model"].get<std::string>(), s};
}

void RecognitionSpeed::note(Settings& config, const std::string& model, double audio_seconds, int recognition_ms) {
  // Written as a negated >= so that a NaN duration is turned away too.
  if (!(audio_seconds >= kShortestTellingSeconds) || recognition_ms <= 0) return;
  // 1500 ms for 10 s of audio gives 0.15. With 0.15 stored for the same model, 0.16 is within a
  // tenth and not written, while 0.17 is.
  const double now = recognition_ms / 1000.0 / audio_seconds;
  // The settings file is rewritten only for a change that moves the figures shown.
  if (const auto known = read(config); known && known->model == model && std::abs(now / known->seconds_per_second - 1) < 0.1) {
    return;
  }
  config.set("recognition_speed", Json{{"model", model}, {"seconds_per_second", now}});
}

Json expected_wait(const std::string& model, const std::optional<RecognitionSpeed>& speed) {
  if (!speed) return nullptr;
  const auto seconds = wait_seconds(speech_model_work(model), *speed);
  if (!seconds) return nullptr;
  return Json{{"seconds", std::round(*seconds * 10) / 10}, {"measured", model == speed->model}};
}

std::string recommended_speech_model(const std::optional<RecognitionSpeed>& speed, int cores, bool gpu,
                                     const std::string& language) {
  const auto& models = speech_models();
  if (speed && speech_model_work(speed->model) > 0) {
    // The catalogue lists the models from the smallest to the most accurate.
    const SpeechModelEntry* best = nullptr;
    for (const auto& m : models) {
      if (!fits_language(m, language)) continue;
      const auto wait = wait_seconds(m.work, *speed);
      if (wait && *wait <= kComfortableWaitSeconds) best = &m;
    }
    return best ? best->name : models.front().name;
  }
  if (gpu) {
    for (const auto& m : models) {
      if (m.recommended && fits_language(m, language)) return m.name;
    }
    return "medium";
  }
  return cores >= 8 ? "small" : "base";
}

}  // namespace vesk
