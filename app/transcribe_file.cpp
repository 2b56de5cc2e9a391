#include "app/transcribe_file.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "dictation/catalogue.h"
#include "dictation/language_switch.h"
#include "dictation/part_recognition.h"
#include "dictation/speech.h"
#include "dictation/wav_file.h"
#include "dictation/whisper_speech.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

struct Request {
  std::string file;
  std::optional<std::string> model_dir;
  std::optional<std::string> language;
};

// One line, whatever the message holds.
void say(const std::string& message) {
  std::string line = message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "vesk: %s\n", line.c_str());
}

Request parse(int argc, char** argv) {
  Request r;
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--transcribe") {
      if (have_file) throw std::invalid_argument("--transcribe is given twice");
      r.file = value();
      have_file = true;
    } else if (a == "--model") {
      r.model_dir = value();
    } else if (a == "--language") {
      r.language = value();
    } else {
      throw std::invalid_argument("unknown argument " + a +
                                  " (usage: vesk --transcribe FILE [--model DIR] [--language CODE])");
    }
  }
  return r;
}

}  // namespace

std::optional<int> run_transcribe_command(int argc, char** argv) {
  bool asked = false;
  for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]) == "--transcribe";
  if (!asked) return std::nullopt;

  Request request;
  try {
    request = parse(argc, argv);
  } catch (const std::exception& e) {
    say(e.what());
    return 2;
  }
  if (request.language && !find_language(*request.language)) {
    say("unknown language code " + *request.language);
    return 2;
  }
  try {
    init_app_paths();
    // The headers are checked before the model is loaded; the samples are read part by part.
    WavReader wav(request.file);

    // The settings as saved, with the language of the command line in memory only: nothing
    // is written back.
    Json settings = load_config();
    if (request.language) settings["language"] = *request.language;
    Settings config(settings);
    route_whisper_logs();  // before the backends load: their lines go to the log, not the terminal
    const ComputeChoice devices(config, list_gpu_devices());
    const std::optional<ComputeDevice> gpu = devices.target();
    SpeechHolder speech(config, nullptr, [gpu] { return gpu; });

    fs::path dir;
    if (request.model_dir) {
      dir = *request.model_dir;
    } else {
      const Json chosen = speech.chosen_model();
      if (!chosen.is_string()) {
        say("no speech model is installed; install one in the settings window or give --model DIR");
        return 1;
      }
      dir = app_paths().models_dir / chosen.get<std::string>();
    }
    std::error_code ec;
    if (!fs::is_regular_file(dir / "model.bin", ec)) {
      say("no speech model in " + dir.string() + " (model.bin is missing)");
      return 1;
    }
    // No warm start: this process recognises once.
    WhisperLoadOptions load;
    load.warm_start = false;
    std::shared_ptr<SpeechModel> model;
    try {
      try {
        model = load_whisper_model(dir, gpu ? gpu->id : "cpu", gpu ? "float16" : "int8", {}, load);
      } catch (const std::exception& e) {
        if (!gpu) throw;
        say("could not use " + gpu->name + " (" + e.what() + "); recognising on the CPU");
        model = load_whisper_model(dir, "cpu", "int8", {}, load);
      }
    } catch (const std::exception& e) {
      say("cannot load the speech model in " + dir.string() + ": " + e.what());
      return 1;
    }
    speech._model_obj.store(model);
    // A language the model cannot take is refused as the running program refuses it: an
    // English-only model would give English words for speech of another language.
    if (request.language) {
      const LanguageStep step = check_language(*request.language, !model->multilingual(),
                                                path_to_utf8((dir / "").parent_path().filename()));
      if (!step.code) {
        say(step.problem);
        return 2;
      }
    }

    // Recognised as the file is read, a few seconds at a time: memory stays the same for a
    // file of any length.
    PartRecognizer parts(speech, wav.rate(), app_paths().models_dir / VAD_MODEL_FILE);
    std::vector<float> piece;
    while (wav.read(piece, static_cast<size_t>(wav.rate())) > 0) {
      parts.add(piece.data(), piece.size());
      while (parts.next_part()) {
      }
    }
    const std::optional<std::string> text = parts.finish();
    if (!text) {
      say("no speech found in " + request.file);
      return 0;
    }
    std::fputs(speech.apply_your_words(repair_utf8(*text)).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return std::ferror(stdout) ? 1 : 0;
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
}

}  // namespace vesk
