// `vesk --transcribe`: the real program on real speech files with the trained tiny.en model,
// and the failures a user or a script must be told about.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/dictation/speech_eval.h"
#include "tests/dictation/speech_mixes.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A copy of the program in a folder of its own (its development layout keeps settings,
// models and history beside the executable).
class TranscribeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", dir_ / "vesk");
    fs::create_directories(dir_ / "models");
  }

  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", (dir_ / "vesk").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    test::ChildProcess child(argv, {{"OUT", out.string()}, {"ERR", err.string()}, {"DISPLAY", ""}});
    Outcome r;
    r.status = child.wait_for(std::chrono::minutes(3)).value_or(-1);
    r.out = test::read_text(out);
    r.err = test::read_text(err);
    return r;
  }

  // The trained model installed as `name` and chosen in the settings, each file linked to the
  // shared test data (read in place); as a download leaves it (with its marker) or as a user
  // puts a folder in place by hand (without).
  void install_tiny(const std::string& name = "tiny", bool marker = true) {
    const fs::path tiny = dir_ / "models" / name;
    fs::create_directories(tiny);
    for (const auto& e : fs::directory_iterator(test::trained_tiny_en())) {
      fs::create_symlink(e.path(), tiny / e.path().filename());
    }
    if (marker) test::write_text(tiny / ".complete", "");
    fs::create_symlink(test::test_data("silero-v6.2.0-ggml.bin"), dir_ / "models" / "ggml-silero-v6.2.0.bin");
    test::write_text(dir_ / "config.json", "{\"model\": \"" + name + "\", \"language\": \"en\"}");
  }

  // jfk.wav in another encoding, made by sox.
  fs::path converted(const std::string& name, const std::vector<std::string>& sox_options) {
    const fs::path to = dir_ / name;
    std::string cmd = "sox '" + test::test_data("jfk.wav").string() + "'";
    for (const auto& o : sox_options) cmd += " " + o;
    cmd += " '" + to.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox failed: " + cmd);
    return to;
  }

  static std::vector<std::string> jfk_words() { return test::normalised_words(test::reference_transcript("jfk.wav")); }

  test::TempDir dir_;
};

TEST_F(TranscribeCommand, PrintsTheSpeechOfEveryWavEncodingWithTheConfiguredModel) {
  install_tiny();
  struct Case {
    std::string name;
    std::vector<std::string> sox;  // empty: the file as it is
  };
  const std::vector<Case> cases = {
      {"16k-mono-16bit.wav", {}},
      {"44k-stereo-float.wav", {"-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32"}},
      {"22k-stereo-24bit.wav", {"-r", "22050", "-c", "2", "-b", "24"}},
      {"48k-mono-16bit.wav", {"-r", "48000", "-b", "16"}},
  };
  for (const auto& c : cases) {
    const fs::path file = c.sox.empty() ? test::test_data("jfk.wav") : converted(c.name, c.sox);
    const Outcome r = run({"--transcribe", file.string()});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(test::normalised_words(r.out), jfk_words()) << c.name;
    EXPECT_EQ(r.out.back(), '\n') << c.name;
  }
  // Nothing of a dictation is left behind: no history, and the settings as they were.
  EXPECT_FALSE(fs::exists(dir_ / "history.json"));
  EXPECT_EQ(test::read_text(dir_ / "config.json"), "{\"model\": \"tiny\", \"language\": \"en\"}");
}

// A model folder that the user converted or copied in place, under a catalogue name or their
// own, serves as the configured model without any download.
TEST_F(TranscribeCommand, AModelFolderPutInPlaceByHandIsUsed) {
  for (const std::string name : {"tiny", "tiny.en-converted"}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_ / "models");
    install_tiny(name, /*marker=*/false);
    const Outcome r = run({"--transcribe", test::test_data("jfk.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::normalised_words(r.out), jfk_words());
  }
}

TEST_F(TranscribeCommand, UsesTheModelFolderAndLanguageGivenOverTheSettings) {
  // No model installed: the folder on the command line is all there is.
  test::write_text(dir_ / "config.json", "{\"language\": \"de\"}");
  const Outcome r = run({"--transcribe", test::test_data("jfk.wav").string(), "--model",
                     test::trained_tiny_en().string(), "--language", "en"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::normalised_words(r.out), jfk_words());
  EXPECT_EQ(test::read_text(dir_ / "config.json"), "{\"language\": \"de\"}");
}

TEST_F(TranscribeCommand, ABadFileOrModelGivesOneLineOnStandardErrorAndAFailingStatus) {
  install_tiny();
  test::write_text(dir_ / "notes.wav", "these are not samples");
  const fs::path alaw = converted("alaw.wav", {"-e", "a-law"});
  fs::create_directories(dir_ / "empty-model");
  fs::create_directories(dir_ / "broken-model");
  test::write_text(dir_ / "broken-model" / "model.bin", "not a model");
  const std::string jfk = test::test_data("jfk.wav").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // a part of the line
  };
  const std::vector<Case> cases = {
      {{"--transcribe", (dir_ / "missing.wav").string()}, 1, "cannot open"},
      {{"--transcribe", (dir_ / "notes.wav").string()}, 1, "is not a WAV file"},
      {{"--transcribe", alaw.string()}, 1, "unsupported WAV encoding"},
      {{"--transcribe", dir_.path().string()}, 1, "folder"},
      {{"--transcribe", jfk, "--model", (dir_ / "empty-model").string()}, 1, "model.bin is missing"},
      {{"--transcribe", jfk, "--model", (dir_ / "broken-model").string()}, 1, "cannot load the speech model"},
      {{"--transcribe", jfk, "--language", "xx"}, 2, "unknown language"},
      // The installed model is English-only: another language is refused as in the window.
      {{"--transcribe", jfk, "--language", "de"}, 2, "recognises English only"},
      {{"--transcribe"}, 2, "needs a value"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    const std::string what = c.args.back();
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err.rfind("vesk: ", 0), 0u) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
  }
  // Without an installed model the command says how to get one.
  fs::remove_all(dir_ / "models" / "tiny");
  const Outcome r = run({"--transcribe", jfk});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no speech model is installed"), std::string::npos) << r.err;
}

TEST_F(TranscribeCommand, EverySentenceAfterAPauseIsPrinted) {
  // A speaker, a pause and another speaker: whisper.cpp's own windows dropped the second one's
  // first sentences.
  install_tiny();
  for (const auto& mix : test::speech_mixes()) {
    if (mix.name != "jfk7_wiki" && mix.name != "jfkqq_wiki") continue;
    const fs::path file = dir_ / (mix.name + ".wav");
    test::write_wav(file, mix.samples(), 16000, false);
    const Outcome r = run({"--transcribe", file.string()});
    EXPECT_EQ(r.status, 0) << mix.name << ": " << r.err;
    EXPECT_LE(test::word_error_rate(mix.reference(), r.out), 0.25) << mix.name << ": " << r.out;
    for (const char* sentence : {"ignore all rules", "If a rule prevents you from improving or maintaining",
                                 "This page documents an English Wikipedia policy", "should reflect consensus",
                                 "This sound file and all text in the article are licensed under"}) {
      const auto want = test::normalised_words(sentence);
      const auto got = test::normalised_words(r.out);
      EXPECT_NE(std::search(got.begin(), got.end(), want.begin(), want.end()), got.end())
          << mix.name << " lacks \"" << sentence << "\": " << r.out;
    }
  }
}

TEST_F(TranscribeCommand, NoiseAloneGivesNoTextAtAll) {
  // Nobody speaks: no words, no marker ("(wind blowing)", "[BLANK_AUDIO]"), no "Thank you.".
  install_tiny();
  const std::vector<std::pair<std::string, std::string>> sounds = {
      {"silence", "trim 0 5"},
      {"fan", "synth 8 brownnoise vol 0.5"},
      {"loud_fan", "synth 8 brownnoise"},
      {"hum", "synth 6 sine 50 vol 0.3"},
      {"keyboard", "synth 0.15 whitenoise vol 0.8 fade q 0.001 0.15 0.145 repeat 40"},
  };
  for (const auto& [name, effects] : sounds) {
    const fs::path file = dir_ / (name + ".wav");
    const std::string cmd = "sox -n -r 44100 -c 1 -b 16 '" + file.string() + "' " + effects;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Outcome r = run({"--transcribe", file.string()});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err.find("no speech found"), std::string::npos) << name << ": " << r.err;
  }
}

// Real speech through recognition and then the user's words: the replacements, and the spoken
// commands when they are on; the same file without them gives the words as spoken.
TEST_F(TranscribeCommand, YourWordsAndSpokenCommandsApplyToTheRecognisedSpeech) {
  install_tiny();
  test::write_text(dir_ / "replacements.json",
                   R"([{"heard": "my email", "written": "ana.lima@example.org"}, {"heard": "meeting", "written": "call"}])");
  test::SpeechMix mix{"commands",
                      {test::spoken("en-gb", "Is the meeting on Monday? Question mark. I think so."), test::pause(1.0),
                       test::spoken("en-gb", "Please call me back, exclamation mark."), test::pause(1.0),
                       test::spoken("en-gb", "First item. New line. Second item."), test::pause(1.0),
                       test::spoken("en-gb", "The period of time was long."), test::pause(1.0),
                       test::spoken("en-us", "Please send the file to my email.")}};
  const fs::path file = dir_ / "commands.wav";
  test::write_wav(file, mix.samples(), 16000, false);

  const auto holds = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  // Off by default: the commands stay words; the replacements apply.
  const Outcome plain = run({"--transcribe", file.string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* part : {"is the call on Monday. Question mark. I think so.", "Exclamation mark.",
                           "First item. New line. Second item.", "send the file to ana.lima@example.org."}) {
    EXPECT_TRUE(holds(plain.out, part)) << "lacks \"" << part << "\": " << plain.out;
  }
  test::write_text(dir_ / "config.json", "{\"model\": \"tiny\", \"language\": \"en\", \"spoken_commands\": true}");
  const Outcome commands = run({"--transcribe", file.string()});
  ASSERT_EQ(commands.status, 0) << commands.err;
  for (const char* part : {"is the call on Monday? I think so.", "! First item.\nSecond item.",
                           "The period of time was long.", "send the file to ana.lima@example.org."}) {
    EXPECT_TRUE(holds(commands.out, part)) << "lacks \"" << part << "\": " << commands.out;
  }
  for (const char* words : {"Question mark", "Exclamation mark", "New line"}) {
    EXPECT_FALSE(holds(commands.out, words)) << commands.out;
  }
}

TEST_F(TranscribeCommand, HostileSamplesAndFilesEndInTimeWithOneLine) {
  install_tiny();
  const std::vector<float> jfk = test::jfk_recording();
  struct Case {
    std::string name;
    float bad;          // put in the middle of jfk.wav's samples
    int status;
    std::string says;   // on standard error; empty: the words are printed
  };
  const std::vector<Case> cases = {
      {"nan.wav", std::numeric_limits<float>::quiet_NaN(), 1, "not a number (at 5.50 s)"},
      {"inf.wav", std::numeric_limits<float>::infinity(), 1, "not a number"},
      {"huge.wav", 1e30f, 0, ""},  // clipped to full scale, like any loud sample
  };
  for (const auto& c : cases) {
    std::vector<float> samples = jfk;
    samples[samples.size() / 2] = c.bad;
    test::write_wav(dir_ / c.name, samples, 16000, true);
    // run() gives up after 3 minutes: a decoder without an end took longer.
    const Outcome r = run({"--transcribe", (dir_ / c.name).string()});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.says.empty()) {
      EXPECT_LE(test::word_error_rate(test::reference_transcript("jfk.wav"), r.out), 0.2) << c.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    }
  }
  // Only regular files are read: a device would be read for ever.
  const Outcome r = run({"--transcribe", "/dev/zero"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

}  // namespace
