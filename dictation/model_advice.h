#pragma once

// Which speech model suits this computer: the wait for a 10-second dictation with each model,
// from the speed measured with the model the user dictates with (measured for that model,
// estimated for the others by their relative work), and the model to recommend.

#include <optional>
#include <string>

#include "core/config.h"
#include "core/json_text.h"

namespace vesk {

// The seconds of speech a dictation is planned with.
inline constexpr double kPlannedDictationSeconds = 10;
// The longest wait after a dictation that still feels quick: the recommendation's limit.
inline constexpr double kComfortableWaitSeconds = 3;

// How fast recognition ran on this computer: the seconds it took per second of speech with
// `model`, after the last dictation long enough to tell.
struct RecognitionSpeed {
  std::string model;
  double seconds_per_second = 0;

  // Stored under "recognition_speed" in the settings; nothing when none is (or it is damaged).
  static std::optional<RecognitionSpeed> read(const Settings& config);
  // Records a dictation's figures: `audio_seconds` of speech recognised in `recognition_ms`
  // (ignored under 2 s of speech, too short to tell).
  static void note(Settings& config, const std::string& model, double audio_seconds, int recognition_ms);
};

// The expected wait for a 10-second dictation with `model`: {"seconds", "measured"}, measured
// when `speed` is of that model, estimated from it otherwise; null without a speed or for a
// model whose work is unknown (a folder put in place by hand counts its weights).
Json expected_wait(const std::string& model, const std::optional<RecognitionSpeed>& speed);

// The model to recommend on this computer for `language` (a code or "auto"): with a measured
// speed, the most accurate model (the last in the catalogue) whose expected wait stays within
// kComfortableWaitSeconds; before
// any is known, "large" only with a GPU, "small" with 8 or more cores, else "base". A model
// trained on English alone is recommended only for English.
std::string recommended_speech_model(const std::optional<RecognitionSpeed>& speed, int cores, bool gpu,
                                     const std::string& language);

}  // namespace vesk
