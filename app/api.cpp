#include "app/api.h"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/background.h"
#include "core/hotkey_combo.h"
#include "core/desktop_session.h"
#include "core/compute.h"
#include "core/jsstr.h"
#include "core/logging.h"
#include "core/notices.h"
#include "core/paths.h"
#include "core/platform_name.h"
#include "core/text.h"
#include "core/threads.h"
#include "dictation/catalogue.h"
#include "dictation/history.h"
#include "dictation/language_switch.h"
#include "dictation/model_advice.h"
#include "dictation/preferences.h"
#include "dictation/recording_file.h"
#include "dictation/portaudio_system.h"
#include "dictation/whisper_speech.h"
#include "postprocess/llm_catalogue.h"
#include "postprocess/llm_processor.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Anything the probe throws, even a type outside std::exception, counts as no CUDA, so a broken
// driver cannot stop the constructor that calls this.
bool probe_cuda(const ApiDeps& deps) {
  if (!deps.cuda_probe) return false;  // no probe facility: no CUDA
  try {
    return deps.cuda_probe();
  } catch (...) {
    return false;
  }
}

// A probe that fails with a std::exception gives the same empty list as a missing probe; the log
// line is what tells the two apart.
std::vector<ComputeDevice> probe_gpus(const ApiDeps& deps) {
  if (!deps.gpu_probe) return {};
  try {
    return deps.gpu_probe();
  } catch (const std::exception& e) {
    log_api().warning("The GPUs could not be listed: %s", e.what());
    return {};
  }
}

}  // namespace

Api::Api(ApiDeps deps)
    : _deps(std::move(deps)),
      _platform(_deps.platform.empty() ? PLATFORM : _deps.platform),
      _has_cuda(probe_cuda(_deps)),
      _config(load_config()),
      _compute(_config, probe_gpus(_deps)),
      _speech(_config, _deps.load_speech_model, [this] { return _compute.target(); }),
      _processing(_config, _deps.load_post_processor, [this] { return _compute.target(); }, _windows),
      _dictation(DictationDeps{_deps.audio, _deps.keyboard, _deps.clipboard, _deps.mac, _platform, _deps.clipboard_only,
                                 _deps.media, _deps.focus}, _speech,
                 _processing, _config, _windows),
      _hotkeys(_dictation, _config, _windows),
      _models(LoadedModels{[this](const std::string& n) { return _speech.unload(n); },
                           [this](const std::string& n) { return _processing.unload(n); }},
              _config, _windows),
      _service(_platform, _deps.browser) {
  _dictation._on_cancellable = [this](bool cancellable) { _hotkeys.cancellable_changed(cancellable); };
}

Api::~Api() {
  // The start-up load uses the features: it ends before they go.
  if (_startup_load.joinable()) _startup_load.join();
  // The sink that on_loaded installs captures this. Taking it out before the members are destroyed
  // keeps a later notice from calling into a dead object.
  set_damaged_file_notice_sink({});
}

void Api::_set_settings_window(std::shared_ptr<PageWindow> w) { _windows.set_settings(std::move(w)); }
// The cancel handler is attached before the pointer is moved on, since o is empty afterwards. A
// null pill is still handed to _windows, just without a handler.
void Api::_set_overlay_window(std::shared_ptr<OverlayPill> o) {
  if (o) o->on_cancel([this] { _dictation.cancel(); });
  _windows.set_pill(std::move(o));
}

// ---- window controls ---------------------------------------------------------------------

Json Api::start_drag() {
  // The toolkit's drag-anywhere moves the window on Linux and macOS; the Windows drag loop
  // lives with the Windows build.
  return nullptr;
}

Json Api::minimize_window() {
  if (auto w = _windows.settings()) w->minimize();
  return nullptr;
}

Json Api::close_window() {
  if (_keeps_running()) {
    log_api().info("User closed window; VESK keeps running");
    if (auto w = _windows.settings()) w->hide();
    return nullptr;
  }
  log_api().info("User closed window");
  // _Exit runs no destructors and no atexit handlers, so ~Api does not run and a start-up load
  // still in progress is not waited for. Whatever must survive has to be stored before this point.
  std::_Exit(0);
}

Json Api::quit_app() {
  log_api().info("User quit VESK");
  std::fflush(nullptr);
  std::_Exit(0);
}

bool Api::_keeps_running() const {
  return BackgroundOptions::read(_config, LoginStart{}).keep_running;
}

Json Api::get_background_options() {
  return BackgroundOptions::read(_config, login_start(process_environment())).to_page();
}

Json Api::set_background_option(const std::string& name, const Json& value) {
  const LoginStart login = login_start(process_environment());
  store_background_option(_config, name, value, login, executable_path());
  return BackgroundOptions::read(_config, login).to_page();
}

// ---- page operations, each forwarded to its feature --------------------------------------

Json Api::toggle_recording() {
  _dictation.toggle();
  return nullptr;
}

Json Api::cancel_recording() {
  _dictation.cancel();
  return nullptr;
}

Json Api::get_dictation_options() {
  Json options = DictationPreferences::read(_config).to_page();
  const std::string problem = _hotkeys.language_hotkey_problem();
  if (!problem.empty()) {
    options["language_hotkey_error"] = "The language hotkey is off: " + problem + " \xE2\x80\x94 choose another one";
  }
  // Told where the languages are ticked, not first when the language hotkey is pressed.
  const std::vector<std::string> ticked = ticked_languages(_config);
  std::string advised;
  for (const auto& code : ticked) {
    if (code == "en") continue;
    advised = recommended_speech_model(RecognitionSpeed::read(_config), physical_cores(),
                                       _compute.target().has_value(), code);
    break;
  }
  options["switch_languages_problem"] =
      ticked_languages_problem(ticked, _speech.english_only(), _speech.loaded_name().value_or(""), advised);
  return options;
}

Json Api::set_dictation_option(const std::string& name, const Json& value) {
  set_dictation_preference(_config, name, value);
  return get_dictation_options();
}

Json Api::set_hotkey(const std::string& combo) {
  Json result = _hotkeys.set_hotkey(combo);
  // The About tab names the combination.
  _desktop_changed();
  return result;
}
Json Api::set_language_hotkey(const std::string& combo) { return _hotkeys.set_language_hotkey(combo); }

Json Api::get_your_words() {
  _speech.your_words().reload();
  return _speech.your_words().to_page();
}

Json Api::save_your_words(const Json& terms, const Json& replacements) {
  _speech.your_words().save(terms, replacements);
  return _speech.your_words().to_page();
}

bool Api::is_model_installed(const std::string& name) const { return is_speech_model_installed(name); }
Json Api::get_installed_models() { return _speech.installed_models(); }

Json Api::get_languages() {
  Json out = Json::array();
  for (const auto& l : languages()) out.push_back(Json{{"code", l.code}, {"name", l.name}});
  return out;
}

Json Api::get_config() {
  // One listing serves both the choice of model and the installed_models field, so the two agree
  // within one answer.
  const Json installed = _speech.installed_models();
  return Json{{"model", _speech.chosen_model(installed)},
              {"device_id", _dictation._input_device.load()},
              {"has_cuda", _has_cuda},
              {"installed_models", installed},
              {"language", _speech.language()},
              {"platform", _platform},
              {"compute_device", _compute.choice()},
              {"compute_devices", _compute.to_page()["devices"]},
              {"device_in_use", _speech.device_in_use()}};
}

// The choice is stored before any reload, because the loaders ask _compute for their target. The
// language model is handed to load_async, while the speech model is loaded within this call, so
// that its failure can be returned to the page. After such a failure the new choice stays in
// place.
Json Api::set_compute_device(const std::string& choice) {
  try {
    _compute.choose(choice);
  } catch (const std::invalid_argument& e) {
    return Json{{"error", std::string("That device is not available (") + e.what() + ")"}};
  }
  log_api().info("Compute device %s", choice);
  // The loaded models move to the new device; each keeps serving until its successor is there.
  if (const std::optional<std::string> llm = _processing.loaded_name()) _processing.load_async(*llm);
  const std::optional<std::string> speech = _speech.loaded_name();
  // With no speech model loaded there is nothing to move: the null status tells the page so, and
  // the choice applies to the next load.
  if (!speech) return Json{{"status", nullptr}};
  try {
    if (_speech.load(*speech)) _show_ready();
  } catch (const std::exception& e) {
    _show_load_failure(*speech, e.what());
    return Json{{"error", std::string("Could not load ") + *speech + " \xE2\x80\x94 " + e.what()}};
  }
  return Json{{"status", _speech.ready_status()}};
}

void Api::_show_ready() { _windows.status(_speech.ready_status(), _speech.fell_back_to_cpu() ? "yellow" : "green"); }

Json Api::set_language(const Json& code) {
  _speech.set_language(code);
  return nullptr;
}

// A failure is reported twice on purpose: as the red status in the window, and by rethrowing to
// the caller, unlike set_compute_device, which turns it into an error object.
Json Api::set_model(const std::string& model_name) {
  try {
    if (_speech.load(model_name)) _show_ready();
  } catch (const std::exception& e) {
    _show_load_failure(model_name, e.what());
    throw;
  }
  return nullptr;
}

void Api::_show_load_failure(const std::string& model_name, const std::string& reason) {
  log_api().error("Could not load the speech model %s: %s", model_name, reason);
  // Asked after the failure, so it names the model that still serves. If "b" is loaded and "a"
  // fails with "no memory", the status ends in "no memory (still using b)"; with nothing loaded
  // the bracket is left out.
  const std::optional<std::string> still = _speech.loaded_name();
  _windows.status("Could not load " + model_name + " \xE2\x80\x94 " + reason +
                      (still ? " (still using " + *still + ")" : ""),
                  "red");
}

Json Api::get_devices() { return _dictation.devices(); }
Json Api::set_device(int device_id) {
  _dictation.set_device(device_id);
  return nullptr;
}

Json Api::get_history() { return History(app_paths().history_file).read(); }
Json Api::clear_history() {
  // The user's voice goes with the words: the kept recording and those of earlier runs.
  _dictation.clear_recordings();
  History(app_paths().history_file).clear();
  return Json{{"ok", true}};
}

Json Api::paste_history_entry(const std::string& timestamp) {
  std::optional<std::string> text;
  for (const Json& entry : get_history()) {
    // Entries that are not objects are skipped before value() is called, as it throws on them. A
    // missing timestamp becomes null, which equals no string. The loop runs to the end, so of
    // several entries with the same timestamp the last one with processed text wins.
    if (entry.is_object() && entry.value("timestamp", Json()) == Json(timestamp) && entry.contains("processed") &&
        entry["processed"].is_string()) {
      text = entry["processed"].get<std::string>();
    }
  }
  if (!text) return Json{{"error", "That entry is no longer in the history"}};
  // The text is copied into the lambda because the local optional is gone once this function
  // returns. The page gets its ok before the paste is tried, so the outcome can only be shown
  // through the window status.
  start_thread("paste-again", [this, text = *text] {
    // The settings window has the focus: it steps aside so that the application under it has
    // it again when the keystroke comes.
    minimize_window();
    std::this_thread::sleep_for(kPasteAgainFocusWait);
    try {
      // True means that the text is on the clipboard and the user has to paste it, hence the
      // different status; both count as success and show green.
      const bool user_pastes = _dictation.paste_text(text);
      _windows.status(user_pastes ? kCopiedOnly : "Pasted again", "green");
      log_api().info("A history entry was pasted again (%d chars)", count_chars(text));
    } catch (const std::exception& e) {
      log_api().error("Paste failed: %s", e.what());
      _windows.status(std::string("Paste failed \xE2\x80\x94 ") + e.what(), "red");
    }
  });
  return Json{{"ok", true}};
}

Json Api::get_last_recording() { return Json{{"kept", _dictation.has_last_recording()}}; }

Json Api::retry_last_recording() { return _dictation.retry_last(); }

Json Api::save_llm_instruction(const std::string& id, const std::string& name, const std::string& text) {
  return _processing._instructions->save(id, name, text);
}
Json Api::add_llm_instruction() { return _processing._instructions->add(); }
Json Api::delete_llm_instruction(const std::string& id) { return _processing._instructions->remove(id); }
Json Api::set_active_instruction(const Json& id) {
  _processing._instructions->set_active(id);
  return nullptr;
}

Json Api::get_llm_config() { return _processing.config(); }
Json Api::set_process_enabled(const Json& enabled) {
  _processing.set_enabled(enabled);
  return nullptr;
}
Json Api::set_llm_model(const std::string& name) {
  _processing.load_async(name);
  return nullptr;
}
bool Api::is_llm_installed(const std::string& name) const { return is_llm_model_installed(name); }

Json Api::get_download_status() { return _models.status(); }
Json Api::get_all_models() {
  // The catalogue with what suits this computer: the wait for a 10-second dictation with each
  // model, from the speed last measured, and the model to recommend.
  Json list = _models.speech_models();
  const auto speed = RecognitionSpeed::read(_config);
  const Json language = _speech.language();
  const std::string best = recommended_speech_model(speed, physical_cores(), _compute.target().has_value(),
                                                    language.is_string() ? language.get<std::string>() : "auto");
  for (Json& row : list) {
    const std::string name = row["name"].get<std::string>();
    row["recommended"] = name == best;
    row["wait"] = expected_wait(name, speed);
  }
  return list;
}
Json Api::download_model_start(const std::string& name) { return _models.start_speech(name); }
Json Api::delete_model(const std::string& name) { return _models.delete_speech(name); }
Json Api::get_all_llm_models() { return _models.llm_models(); }
Json Api::download_llm_start(const std::string& name) { return _models.start_llm(name); }
Json Api::delete_llm_model(const std::string& name) { return _models.delete_llm(name); }
Json Api::cancel_download(const std::string& name) { return _models.cancel(name); }
Json Api::get_voice_activity() { return _models.voice_activity(); }
Json Api::download_voice_activity() { return _models.start_voice_activity(); }
Json Api::open_models_folder() {
  const fs::path dir = app_paths().models_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  char* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
  if (!uri) return Json{{"error", "The models folder has a name that cannot be opened: " + dir.string()}};
  const std::string address = uri;
  g_free(uri);
  if (!_deps.browser || !_deps.browser->open(address)) {
    return Json{{"error", "No file manager opened the models folder (" + dir.string() + ")"}};
  }
  return Json{{"ok", true}};
}

Json Api::get_version() { return _service.version(); }
Json Api::get_desktop_methods() {
  std::string hotkey = _deps.hotkey_method;
  if (_deps.live_hotkey_method) {
    hotkey = _deps.live_hotkey_method();
  } else if (_deps.hotkey_method_for) {
    hotkey = _deps.hotkey_method_for(hotkey_label(DictationPreferences::read(_config).hotkey, true));
  }
  const std::string paste = _deps.live_paste_method ? _deps.live_paste_method() : _deps.paste_method;
  if (!_hotkey_failure.empty()) {
    hotkey = "Off: " + _hotkey_failure + " \xE2\x80\x94 bind `vesk --toggle` to a key instead";
  } else if (!_deps.start_hotkey) {
    hotkey = "None \xE2\x80\x94 bind `vesk --toggle` to a key";
  }
  return Json{{"hotkey", hotkey.empty() ? std::string("Unknown") : hotkey},
              {"paste", paste.empty() ? std::string("Unknown") : paste},
              {"asking", _deps.live_desktop_asking ? _deps.live_desktop_asking() : std::string()},
              {"ask_again", _deps.live_desktop_can_ask_again ? _deps.live_desktop_can_ask_again() : false}};
}
Json Api::ask_desktop_again() {
  const bool asked = _deps.ask_desktop_again && _deps.ask_desktop_again();
  _desktop_changed();
  if (!asked) return Json{{"ok", false}, {"error", "There is nothing to ask the desktop again."}};
  return Json{{"ok", true}};
}

void Api::_desktop_changed() {
  // Gathered before the lock is taken, so the live callbacks do not run while _desktop_mu is held.
  const Json methods = get_desktop_methods();
  std::lock_guard lock(_desktop_mu);
  // _desktop_shown starts as null, which differs from any object, so the first call always pushes.
  // Comparing, storing and pushing under one lock keeps the scripts in the same order as the
  // stored values when several threads report changes.
  if (methods == _desktop_shown) return;
  _desktop_shown = methods;
  _windows.page_script("setDesktopMethods(" + js_str(methods.dump()) + ")");
}
Json Api::check_update() { return _service.check_update(); }
Json Api::open_download_page() { return _service.open_download_page(); }
Json Api::send_feedback(const Json& stars, const Json& comment) { return _service.send_feedback(stars, comment); }

// ---- start-up ----------------------------------------------------------------------------

void Api::_request_accessibility() {
  try {
    // Once the flag is stored, later starts return here and ask nothing.
    if (is_truthy(_config.get("accessibility_granted"))) return;
    if (!_deps.mac) return;  // the system function is unavailable: end in silence
    if (!_deps.mac->is_process_trusted(false)) _deps.mac->is_process_trusted(true);
    // Stored whatever the two calls returned, so the flag means that the check was made, not that
    // the permission was given. Without the macOS functions the return above leaves it unset.
    _config.set("accessibility_granted", true);
  } catch (...) {
    // Any failure ends the prompt in silence.
  }
}

// Has to run before on_loaded for a failure to show on the page, because _show_hotkey_failure
// reads _hotkey_failure there.
void Api::_start_hotkey() {
  if (!_deps.start_hotkey) return;
  try {
    _hotkeys.start(_deps.start_hotkey, _deps.start_language_hotkey);
  } catch (const std::exception& e) {
    // The app goes on without it: the page's record button still toggles.
    _hotkey_failure = e.what();
    log_api().warning("Global hotkey unavailable: %s", e.what());
  }
  // A separate try, reached even when the main hotkey failed, so neither registration depends on
  // the other. A failure here is only logged: _hotkey_failure describes the main hotkey alone.
  try {
    _hotkeys.start_language();
  } catch (const std::exception& e) {
    // `vesk --language` and the page still change the language.
    log_api().warning("Language hotkey unavailable: %s", e.what());
  }
}

void Api::_show_hotkey_failure() {
  if (_hotkey_failure.empty()) return;
  // A line of its own under the status line, so the statuses that follow (model loading,
  // recording) do not overwrite it; the "or press ... anywhere" hint would now mislead.
  const std::string text = "The global hotkey is off: " + _hotkey_failure +
                           " \xE2\x80\x94 use the record button";
  // Safe to run more than once: the warning element is looked up by its id and created only if
  // absent, then its text is replaced. It goes right after the status line, or at the end of the
  // body if there is none. textContent shows the reason as plain text, so markup characters in it
  // are not interpreted.
  _windows.page_script(
      "(function(){var h=document.getElementById('hotkey-label');if(h&&h.parentNode)"
      "{h.parentNode.style.display='none';}"
      "var s=document.getElementById('status');var n=document.getElementById("
      "'hotkey-warning');if(!n){n=document.createElement('div');n.id='hotkey-warning';"
      "n.style.color='#e0b000';n.style.fontSize='12px';n.style.margin='4px 0';if(s&&s.parentNode)"
      "{s.parentNode.insertBefore(n,s.nextSibling);}else{document.body.appendChild(n);}}"
      "n.textContent=" + js_str(text) + ";})()");
}

void Api::on_loaded() {
  if (_platform == "darwin") {
    start_thread("accessibility", [this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      _request_accessibility();
    });
  }
  _show_hotkey_failure();
  // Files found damaged at start are told once; any found later, as they are found.
  auto notice = [this](const std::string& text) { _windows.page_script("showNotice(" + js_str(text) + ")"); };
  if (const auto pending = take_damaged_file_notice()) notice(*pending);
  set_damaged_file_notice_sink(notice);
  _restore_device();
  // A model folder put in place by hand from now on is taken within seconds (the watch begins
  // before the models are looked at below, so that nothing falls in between).
  if (!_models_watch) {
    _models_watch = std::make_unique<ModelFolderWatch>(app_paths().models_dir,
                                                       [this](bool at_start) { _models_folder_changed(at_start); });
  }
  const Json cfg = get_config();
  // The model the settings name, when its folder has gone since (deleted or moved by hand).
  const Json saved = _config.get("model");
  std::optional<std::string> missing;
  if (saved.is_string() && !saved.get_ref<const std::string&>().empty() && saved != cfg["model"]) {
    missing = saved.get<std::string>();
  }
  // What became of it: gone, or a folder that the loader does not take (changed by hand).
  std::string what_became;
  if (missing) {
    std::error_code ec;
    const auto dir = app_paths().models_dir / *missing;
    const auto problem = fs::is_directory(dir, ec) ? speech_folder_problem(dir) : std::nullopt;
    what_became = problem ? " cannot be used (" + *problem + ")" : " is missing from the models folder";
    log_api().warning("The configured speech model %s%s", *missing, what_became);
  }
  // Its download is offered where the catalogue has it.
  const std::string offer = missing && find_speech_model(*missing)
                                ? "offerModelDownload(" + js_str(*missing) + ")" : std::string();
  if (!cfg["model"].is_null()) {
    _windows.status("Loading " + cfg["model"].get<std::string>() + "...", "yellow");
    _windows.page_script("document.getElementById('record-btn').disabled = true");
    if (missing) {
      _windows.page_script("showNotice(" + js_str("The speech model " + *missing + what_became + "; " +
                                                  cfg["model"].get<std::string>() + " is used instead.") + ")");
      if (!offer.empty()) _windows.page_script(offer);
    }
    if (_startup_load.joinable()) _startup_load.join();
    _startup_loading = true;
    _startup_load = start_joinable_thread("startup-load", [this] {
      _load();
      _startup_loading = false;
    });
  } else if (missing) {
    _windows.status("The speech model " + *missing + what_became + " \xE2\x80\x94 " +
                        (offer.empty() ? "download a model on the Models tab" : "download it again"),
                    "red");
    if (!offer.empty()) _windows.page_script(offer);
  } else {
    _windows.status("No model installed \xE2\x80\x94 open settings to download one", "");
  }
}

void Api::_models_folder_changed(bool at_start) {
  // What the loader refuses is told once per folder and reason: a folder of the user's own
  // without its vocabulary is otherwise easy to miss.
  std::vector<std::pair<std::string, std::string>> refused;
  for (const auto& f : hand_placed_speech_folders()) {
    if (f.problem) refused.emplace_back(f.name, *f.problem);
  }
  for (const auto& m : speech_models()) {
    const fs::path dir = app_paths().models_dir / m.name;
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || fs::exists(dir / ".complete", ec)) continue;
    if (const auto problem = speech_folder_problem(dir)) refused.emplace_back(m.name, *problem);
  }
  for (const auto& [name, problem] : refused) {
    if (_told_folders.insert(name + "\n" + problem).second) {
      log_api().warning("The folder %s in the models folder cannot be used as a speech model: %s", name, problem);
    }
  }
  // Without a loaded model the first usable one is taken, as a first download is (at the start
  // the start-up load has done so, or told why it could not).
  if (!at_start && !_speech.has_model() && !_startup_loading) {
    const Json name = _speech.chosen_model();
    std::error_code ec;
    // A download's folder (with its marker) is loaded by the page once the download is done.
    if (name.is_string() && !fs::exists(app_paths().models_dir / name.get<std::string>() / ".complete", ec)) {
      const std::string model = name.get<std::string>();
      log_api().info("The speech model %s was put in place", model);
      _windows.status("Loading " + model + "...", "yellow");
      try {
        if (_speech.load(model)) _show_ready();
      } catch (const std::exception& e) {
        _show_load_failure(model, e.what());
      }
    }
  }
  _models.provide_voice_activity();
  _windows.page_script("if (window.modelsChanged) modelsChanged()");
}

void Api::_load() {
  const Json name = _speech.chosen_model();
  if (name.is_null()) return;
  bool loaded = false;
  std::optional<std::string> failure;
  try {
    loaded = _speech.load(name.get<std::string>());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The record button works again either way: without a model it says so.
  _windows.page_script("document.getElementById('record-btn').disabled = false");
  if (failure) {
    _show_load_failure(name.get<std::string>(), *failure);
  } else if (loaded) {
    _show_ready();
    // Whether the ticked languages suit the model now loaded (the page read them before).
    _windows.page_script("loadDictationOptions()");
  }
  const Json llm = _processing.config();
  if (llm.is_object() && llm.contains("model") && llm["model"].is_string()) {
    _processing.load(llm["model"].get<std::string>());
  }
  // The words of a dictation that a crash interrupted reach the history now, in the
  // background, rewritten as a dictation's are (the language model is loaded by now).
  if (_speech.has_model()) _dictation.start_recovery();
}

}  // namespace vesk

namespace vesk {
// Call this before building Api, whose constructor runs the probes and hands the loaders on.
// Members already set are kept, which is how a test's fakes stay in place.
void complete_core_deps(ApiDeps& deps) {
  if (!deps.load_speech_model) {
    deps.load_speech_model = [](const std::string& dir, const std::string& device, const std::string& compute) {
      return std::shared_ptr<SpeechModel>(load_whisper_model(dir, device, compute));
    };
  }
  if (!deps.cuda_probe) deps.cuda_probe = [] { return has_cuda_device(); };
  if (!deps.gpu_probe) {
    deps.gpu_probe = [] {
      route_whisper_logs();  // before the backends load: their lines go to the log
      return list_gpu_devices();
    };
  }
  if (!deps.audio) {
    try {
      deps.audio = make_portaudio_system();
    } catch (const std::exception& e) {
      // The program still starts without an audio system: deps.audio stays empty and the reason
      // goes to the log.
      log_api().error("Audio system unavailable: %s", e.what());
    }
  }
  if (!deps.load_post_processor) deps.load_post_processor = load_llm_processor;
}
}  // namespace vesk
