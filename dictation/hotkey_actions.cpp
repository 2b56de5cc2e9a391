/*
 * Turns key events into calls on the dictation session, and takes, changes and lets go the two key
 * combinations. A starter makes each listener and gets handlers that call back into this object,
 * so the object must outlive the listeners. A combination changed from the page goes through
 * take(), which writes the settings only once the keys are held. mu_ guards the starters, both
 * listeners, the language problem and the hold state. It is released around calls to starters,
 * listeners and the session, since handlers such as released() lock it too.
 */
#include "dictation/hotkey_actions.h"

#include "core/hotkey_combo.h"
#include "core/logging.h"
#include "dictation/preferences.h"

namespace vesk {

HotkeyActions::HotkeyActions(DictationSession& session, Settings& config, UserSurface& surface)
    : session_(session), config_(config), surface_(surface) {}

HotkeyEvents HotkeyActions::events() {
  return HotkeyEvents{[this] { pressed(); }, [this] { released(); }, [this] { escape(); }};
}

HotkeyEvents HotkeyActions::language_events() {
  // Only the press acts here; the release and Escape handlers are empty, so this listener never
  // stops or cancels a recording.
  return HotkeyEvents{[this] { session_.change_language(); }, [] {}, [] {}};
}

std::shared_ptr<GlobalHotkey> HotkeyActions::hotkey() const {
  std::lock_guard lock(mu_);
  return hotkey_;
}

void HotkeyActions::start(Starter starter, Starter language_starter) {
  {
    std::lock_guard lock(mu_);
    starter_ = std::move(starter);
    // starter_ is set first because the fallback copies it. Both are stored before the grab, so a
    // start that throws still leaves take() a starter to try again with.
    language_starter_ = language_starter ? std::move(language_starter) : starter_;
  }
  const std::string combo = DictationPreferences::read(config_).hotkey;
  auto started = starter_(combo, events());
  std::lock_guard lock(mu_);
  hotkey_ = std::move(started);
}

namespace {
// Whether two stored combinations are the same keys, however each is written.
bool same_combo(const std::string& a, const std::string& b) {
  const auto x = parse_hotkey(a);
  const auto y = parse_hotkey(b);
  // Text that does not parse equals nothing, so an empty language hotkey never clashes with the
  // dictation hotkey.
  return x && y && *x == *y;
}
}  // namespace

void HotkeyActions::start_language() {
  Starter starter;
  {
    std::lock_guard lock(mu_);
    starter = language_starter_;
    language_problem_.clear();
  }
  const DictationPreferences prefs = DictationPreferences::read(config_);
  const std::string combo = prefs.language_hotkey;
  if (combo.empty() || !starter) return;
  try {
    // Set by hand in the settings file: the grab would only fail as if another program held it.
    if (same_combo(combo, prefs.hotkey)) throw std::runtime_error(hotkey_label(combo, true) + " is the dictation hotkey");
    auto started = starter(combo, language_events());
    std::lock_guard lock(mu_);
    language_hotkey_ = std::move(started);
  } catch (const std::exception& e) {
    // The message is kept for language_hotkey_problem(), so the page can still show it after the
    // caller has handled the exception.
    std::lock_guard lock(mu_);
    language_problem_ = e.what();
    throw;
  }
}

std::string HotkeyActions::language_hotkey_problem() const {
  std::lock_guard lock(mu_);
  return language_problem_;
}

std::string HotkeyActions::take(bool language, const std::string& combo) {
  const std::string problem = hotkey_problem(combo);
  if (!problem.empty()) throw std::runtime_error(problem);
  // Saves one spelling of the keys, however they were typed. The dereference relies on
  // hotkey_problem() having refused what cannot be parsed.
  const std::string wanted = hotkey_text(*parse_hotkey(combo));
  const DictationPreferences prefs = DictationPreferences::read(config_);
  if (same_combo(wanted, language ? prefs.hotkey : prefs.language_hotkey)) {
    throw std::runtime_error(hotkey_label(wanted, true) + (language ? " is the dictation hotkey" : " is the language hotkey"));
  }
  std::unique_lock lock(mu_);
  std::shared_ptr<GlobalHotkey>& slot = language ? language_hotkey_ : hotkey_;
  // The copy keeps the listener alive while the mutex is released for the rebind or the fresh
  // start.
  std::shared_ptr<GlobalHotkey> held = slot;
  const Starter starter = language ? language_starter_ : starter_;
  lock.unlock();
  if (held) {
    held->rebind(wanted);
  } else if (starter) {
    // None was had (the saved one could not be had at start, or there was none): a fresh start.
    held = starter(wanted, language ? language_events() : events());
  } else {
    throw std::runtime_error("there is no global hotkey on this desktop");
  }
  lock.lock();
  // Reached only when the keys were had: an exception above leaves both the slot and the saved
  // setting as they were.
  slot = std::move(held);
  if (language) language_problem_.clear();
  lock.unlock();
  config_.set(language ? "language_hotkey" : "hotkey", wanted);
  return wanted;
}

Json HotkeyActions::set_language_hotkey(const std::string& combo) {
  auto answer = [](bool ok, const std::string& hotkey) {
    return Json{{"ok", ok}, {"language_hotkey", hotkey}, {"language_hotkey_label", hotkey.empty() ? "" : hotkey_label(hotkey)}};
  };
  if (combo.empty()) {
    std::shared_ptr<GlobalHotkey> dropped;
    {
      std::lock_guard lock(mu_);
      // Moved out under the lock but destroyed after it, so letting the keys go does not happen
      // with mu_ held.
      dropped = std::move(language_hotkey_);
      language_problem_.clear();
    }
    dropped.reset();  // lets the combination go
    config_.set("language_hotkey", "");
    log_api().info("No language hotkey");
    return answer(true, "");
  }
  try {
    const std::string wanted = take(true, combo);
    log_api().info("Language hotkey is now %s", hotkey_label(wanted, true));
    return answer(true, wanted);
  } catch (const std::exception& e) {
    log_api().warning("Language hotkey not changed to %s: %s", combo, e.what());
    // Reports the combination read back from the settings, not the refused one, so the page shows
    // what is still in force.
    Json out = answer(false, DictationPreferences::read(config_).language_hotkey);
    out["error"] = e.what();
    return out;
  }
}

Json HotkeyActions::set_hotkey(const std::string& combo) {
  auto answer = [](bool ok, const std::string& hotkey) {
    return Json{{"ok", ok}, {"hotkey", hotkey}, {"label", hotkey_label(hotkey)}};
  };
  try {
    const std::string wanted = take(false, combo);
    log_api().info("Hotkey is now %s", hotkey_label(wanted, true));
    return answer(true, wanted);
  } catch (const std::exception& e) {
    log_api().warning("Hotkey not changed to %s: %s", combo, e.what());
    const std::string current = DictationPreferences::read(config_).hotkey;
    Json out = answer(false, current);
    out["error"] = std::string(e.what()) + " \xE2\x80\x94 " + hotkey_label(current, true) + " stays the hotkey";
    return out;
  }
}

void HotkeyActions::pressed() {
  // Read at each press, so a changed mode applies from the next one without a restart.
  if (!DictationPreferences::read(config_).hold_to_talk) {
    session_.toggle();
    return;
  }
  // A recording the record button started: the hotkey stops it, as the button would.
  if (session_._is_recording) {
    // hold_started_ is not set on this path, so letting the key go afterwards does nothing more.
    session_.stop();
    return;
  }
  // Taken before start(), so a slow start counts towards the hold: if start() takes 200 ms and the
  // key goes up 100 ms later, the hold is 300 ms and is kept.
  const auto at = now();
  const bool started = session_.start();
  std::lock_guard lock(mu_);
  hold_started_ = started;
  pressed_at_ = at;
}

void HotkeyActions::released() {
  bool started = false;
  std::chrono::steady_clock::duration held{};
  {
    std::lock_guard lock(mu_);
    started = hold_started_;
    // Cleared at once, so a second release without a new press finds nothing to stop.
    hold_started_ = false;
    held = now() - pressed_at_;
  }
  // Toggle mode ignores releases; a hold whose start failed has nothing to stop.
  if (!started) return;
  // A hold of 249 ms is cancelled, one of 250 ms is stopped normally. The hint appears only if
  // cancel() reports that it ended something.
  if (held < kShortestHold) {
    if (session_.cancel()) {
      log_api().info("Hotkey tap of %d ms ignored",
                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
      const std::string label = hotkey_label(DictationPreferences::read(config_).hotkey, true);
      surface_.status("Too short \xE2\x80\x94 hold " + label + " while you speak", "");
    }
    return;
  }
  session_.stop();
}

void HotkeyActions::escape() { session_.cancel(); }

void HotkeyActions::cancellable_changed(bool cancellable) {
  // Escape is grabbed through the dictation hotkey's listener; without one there is nothing to do.
  // A failed grab is only logged, so the dictation goes on.
  if (auto h = hotkey()) {
    try {
      h->grab_escape(cancellable);
    } catch (const std::exception& e) {
      log_api().warning("Escape could not be %s: %s", cancellable ? "taken" : "released", e.what());
    }
  }
}

}  // namespace vesk
