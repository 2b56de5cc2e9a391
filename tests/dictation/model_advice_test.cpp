// What suits this computer: the wait for a 10-second dictation with each speech model from the
// speed measured with one of them, and the model to recommend.
#include "dictation/model_advice.h"

#include <gtest/gtest.h>

#include "dictation/catalogue.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

TEST(ModelAdvice, TheMeasuredModelsWaitIsMeasuredTheOthersScaleByTheirWork) {
  // tiny took 0.1 s per second of speech: 1 s for ten seconds.
  const RecognitionSpeed speed{"tiny", 0.1};
  EXPECT_EQ(expected_wait("tiny", speed), (Json{{"seconds", 1.0}, {"measured", true}}));
  const Json base = expected_wait("base", speed);
  EXPECT_EQ(base["measured"], false);
  EXPECT_NEAR(base["seconds"].get<double>(), 1.0 * 74 / 39, 0.05);
  const Json medium = expected_wait("medium", speed);
  EXPECT_NEAR(medium["seconds"].get<double>(), 1.0 * 769 / 39, 0.05);
  // Larger models never wait less than smaller ones.
  double before = 0;
  for (const auto& m : speech_models()) {
    if (m.name == "large") continue;  // the distilled model has a lighter decoder
    const double s = expected_wait(m.name, speed)["seconds"].get<double>();
    EXPECT_GE(s, before) << m.name;
    before = s;
  }
  EXPECT_TRUE(expected_wait("tiny", std::nullopt).is_null());
  EXPECT_TRUE(expected_wait("huge", speed).is_null());
  EXPECT_TRUE(expected_wait("tiny", RecognitionSpeed{"unknown", 0.1}).is_null());
}

TEST(ModelAdvice, TheRecommendationSuitsTheComputer) {
  struct Case {
    const char* label;
    std::optional<RecognitionSpeed> speed;
    int cores;
    bool gpu;
    const char* language;
    const char* expected;
  };
  const Case cases[] = {
      // Nothing measured yet: the hardware decides; a slow computer never gets "large".
      {"2 cores, no GPU", std::nullopt, 2, false, "en", "base"},
      {"8 cores, no GPU", std::nullopt, 8, false, "en", "small"},
      {"GPU, English", std::nullopt, 2, true, "en", "large"},
      {"GPU, German", std::nullopt, 2, true, "de", "medium"},
      {"GPU, auto-detect", std::nullopt, 2, true, "auto", "medium"},
      // Measured: the most accurate model within 3 s for ten seconds of speech.
      {"tiny at 1 s per 10 s", RecognitionSpeed{"tiny", 0.1}, 2, false, "en", "base"},
      {"tiny at 0.2 s per 10 s", RecognitionSpeed{"tiny", 0.02}, 2, false, "en", "small"},
      {"medium at 1 s per 10 s, English", RecognitionSpeed{"medium", 0.1}, 2, true, "en", "large"},
      {"medium at 1 s per 10 s, German", RecognitionSpeed{"medium", 0.1}, 2, true, "de", "medium"},
      {"tiny very fast, auto-detect", RecognitionSpeed{"tiny", 0.001}, 2, false, "auto", "medium"},
      {"tiny very slow", RecognitionSpeed{"tiny", 1.0}, 2, false, "en", "tiny"},
      // A measured speed of a model no longer in the catalogue counts as none.
      {"unknown model", RecognitionSpeed{"gone", 0.1}, 2, false, "en", "base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recommended_speech_model(c.speed, c.cores, c.gpu, c.language), c.expected) << c.label;
  }
}

TEST(ModelAdvice, TheSpeedIsStoredFromDictationsLongEnoughToTell) {
  test::TempDir dir;
  test::use_app_dir(dir.path());
  Settings config;
  EXPECT_FALSE(RecognitionSpeed::read(config));
  RecognitionSpeed::note(config, "tiny", 1.5, 300);  // too short
  EXPECT_FALSE(RecognitionSpeed::read(config));
  RecognitionSpeed::note(config, "tiny", 10, 800);
  auto speed = RecognitionSpeed::read(config);
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->model, "tiny");
  EXPECT_DOUBLE_EQ(speed->seconds_per_second, 0.08);
  RecognitionSpeed::note(config, "base", 5, 1000);
  speed = RecognitionSpeed::read(config);
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->model, "base");
  EXPECT_DOUBLE_EQ(speed->seconds_per_second, 0.2);
  // The settings file holds it for the next start.
  EXPECT_EQ(load_config()["recognition_speed"], (Json{{"model", "base"}, {"seconds_per_second", 0.2}}));
  // A damaged value reads as none.
  for (const Json& bad : {Json("fast"), Json{{"model", "tiny"}, {"seconds_per_second", -1}},
                          Json{{"model", 3}, {"seconds_per_second", 0.1}}}) {
    config.set("recognition_speed", bad);
    EXPECT_FALSE(RecognitionSpeed::read(config)) << bad.dump();
  }
}

}  // namespace
}  // namespace vesk
