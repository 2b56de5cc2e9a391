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

std::shared_ptr<GlobalHotkey> HotkeyActions::hotkey() const {
  std::lock_guard lock(mu_);
  return hotkey_;
}

void HotkeyActions::start(Starter starter) {
  {
    std::lock_guard lock(mu_);
    starter_ = std::move(starter);
  }
  const std::string combo = DictationPreferences::read(config_).hotkey;
  auto started = starter_(combo, events());
  std::lock_guard lock(mu_);
  hotkey_ = std::move(started);
}

Json HotkeyActions::set_hotkey(const std::string& combo) {
  const std::string current = DictationPreferences::read(config_).hotkey;
  auto answer = [](bool ok, const std::string& hotkey) {
    return Json{{"ok", ok}, {"hotkey", hotkey}, {"label", hotkey_label(hotkey)}};
  };
  std::string error = hotkey_problem(combo);
  if (error.empty()) {
    const std::string wanted = hotkey_text(*parse_hotkey(combo));
    try {
      std::unique_lock lock(mu_);
      if (hotkey_) {
        auto held = hotkey_;
        lock.unlock();
        held->rebind(wanted);
      } else if (starter_) {
        // The saved one could not be had at start: the new one is a fresh start.
        auto starter = starter_;
        lock.unlock();
        auto started = starter(wanted, events());
        lock.lock();
        hotkey_ = std::move(started);
      } else {
        throw std::runtime_error("there is no global hotkey on this desktop");
      }
      config_.set("hotkey", wanted);
      log_api().info("Hotkey is now %s", hotkey_label(wanted, true));
      return answer(true, wanted);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  log_api().warning("Hotkey not changed to %s: %s", combo, error);
  Json out = answer(false, current);
  out["error"] = error + " \xE2\x80\x94 " + hotkey_label(current, true) + " stays the hotkey";
  return out;
}

void HotkeyActions::pressed() {
  if (!DictationPreferences::read(config_).hold_to_talk) {
    session_.toggle();
    return;
  }
  // A recording the record button started: the hotkey stops it, as the button would.
  if (session_._is_recording) {
    session_.stop();
    return;
  }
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
    hold_started_ = false;
    held = now() - pressed_at_;
  }
  // Toggle mode ignores releases; a hold whose start failed has nothing to stop.
  if (!started) return;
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
  if (auto h = hotkey()) {
    try {
      h->grab_escape(cancellable);
    } catch (const std::exception& e) {
      log_api().warning("Escape could not be %s: %s", cancellable ? "taken" : "released", e.what());
    }
  }
}

}  // namespace vesk
