/*
 * Asks the desktop for the dictation shortcut and then for the paste keyboard, and picks the
 * sentence the settings page shows at each point. set_hotkey has to come before begin, which runs
 * once, sleeps on a thread of its own and starts the shortcut. The shortcut's answer, granted or
 * not, starts the keyboard; the keyboard's answer ends the story and releases the questions queued
 * by when_done. ask_again repeats the keyboard part alone. mu_ guards the stage and the flags, and
 * callbacks run with it unlocked, because they may call back into stage() or asking().
 */
#include "platform/portal_consent.h"

#include <cctype>
#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "core/logging.h"
#include "core/threads.h"

namespace vesk {

namespace {

const std::string kOpen = "\xE2\x80\x9C", kClose = "\xE2\x80\x9D";

std::string quoted(const std::string& s) { return kOpen + s + kClose; }

// Whether XDG_CURRENT_DESKTOP (a colon-separated list) names `name`.
bool names(const std::string& desktops, const std::string& name) {
  // For "ubuntu:GNOME" the first round compares characters 0 to 5; the second starts at 7 and,
  // with no further colon, ends at 12, the list's length. Whole entries are compared, so
  // "GNOME-Classic" does not count as "GNOME".
  size_t from = 0;
  while (from <= desktops.size()) {
    const size_t to = std::min(desktops.find(':', from), desktops.size());
    if (desktops.compare(from, to - from, name) == 0) return true;
    from = to + 1;
  }
  return false;
}

}  // namespace

// An empty or unfamiliar list keeps the general wording; GNOME wins over KDE when a list names
// both.
ConsentWords consent_words(const std::string& desktops) {
  // What each desktop's own dialogs are called and what to press in them.
  std::string shortcut = "accept it in its dialog";
  std::string keyboard = "allow it in its dialog (it may say remote desktop or remote control)";
  if (names(desktops, "GNOME")) {
    shortcut = "accept it in " + quoted("Add Keyboard Shortcuts");
    keyboard = "in " + quoted("Remote Desktop") + ", switch " + quoted("Allow Remote Interaction") + " on and choose Share";
  } else if (names(desktops, "KDE")) {
    shortcut = "choose OK in " + quoted("Global Shortcuts Requested");
    keyboard = "choose Approve in " + quoted("Remote Control");
  }
  const std::string why = "so that VESK can press Ctrl+V in the window you dictate into";
  ConsentWords w;
  w.both = "Your desktop will now ask two things, one after the other. First, a keyboard shortcut that starts and "
           "stops dictation: " + shortcut + ". Then remote interaction, " + why + ": " + keyboard +
           ". Without it VESK only copies the text and you paste it yourself.";
  w.keyboard_only = "Your desktop will now ask for remote interaction, " + why + ": " + keyboard +
                    ". Without it VESK only copies the text and you paste it yourself.";
  // The phrases open a sentence here, so their first letter is raised: "choose OK" becomes "Choose
  // OK". The cast to unsigned char keeps toupper within the values it is defined for.
  w.shortcut = "The desktop asks now (1 of 2): the keyboard shortcut that starts and stops dictation. " +
               std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(shortcut[0])))) +
               shortcut.substr(1) + ". Next it asks for remote interaction, so that VESK can paste for you.";
  w.keyboard = "The desktop asks now (2 of 2): remote interaction, " + why + ". " +
               std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(keyboard[0])))) +
               keyboard.substr(1) + ". Without it VESK only copies the text.";
  w.keyboard_alone = "The desktop asks now: remote interaction, " + why + ". " +
                     std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(keyboard[0])))) +
                     keyboard.substr(1) + ". Without it VESK only copies the text.";
  return w;
}

ConsentWords consent_words_here() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  return consent_words(d ? d : "");
}

// Members are initialised in the order the class declares them, so remote_ already holds the
// pointer when first_time_ looks for the restore token through it. first_time_ stays as found
// here, even when the story later saves or removes a token.
PortalConsent::PortalConsent(std::shared_ptr<PortalRemoteDesktop> remote, std::function<void()> changed,
                             std::filesystem::path shortcut_bound, ConsentWords words)
    : remote_(std::move(remote)),
      changed_(std::move(changed)),
      first_time_(!remote_->has_restore_token()),
      shortcut_bound_(std::move(shortcut_bound)),
      words_(std::move(words)) {
  std::error_code ec;
  shortcut_known_ = !shortcut_bound_.empty() && std::filesystem::exists(shortcut_bound_, ec);
}

void PortalConsent::set_hotkey(std::shared_ptr<PortalGlobalHotkey> hotkey) {
  std::lock_guard lock(mu_);
  hotkey_ = std::move(hotkey);
}

bool PortalConsent::first_time() const { return first_time_; }

PortalConsent::Stage PortalConsent::stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

// On Done the queued questions are swapped out under the lock, so each runs once, and a when_done
// call at the same moment either lands in the queue before the swap or sees Done and asks by
// itself.
void PortalConsent::set_stage(Stage stage) {
  std::vector<std::function<void(const std::string&)>> after;
  std::string parent;
  {
    std::lock_guard lock(mu_);
    stage_ = stage;
    if (stage == Stage::Done) {
      after.swap(after_);
      parent = parent_;
    }
  }
  if (changed_) changed_();
  for (const auto& ask : after) ask(parent);
}

void PortalConsent::when_done(std::function<void(const std::string& parent_window)> ask) {
  std::string parent;
  {
    std::lock_guard lock(mu_);
    if (stage_ != Stage::Done) {
      after_.push_back(std::move(ask));
      return;
    }
    parent = parent_;
  }
  ask(parent);
}

bool PortalConsent::asks_shortcut() const {
  std::lock_guard lock(mu_);
  return hotkey_ && !shortcut_known_;
}

std::string PortalConsent::asking() const {
  bool again = false, shortcut_asked = false;
  {
    std::lock_guard lock(mu_);
    again = asked_again_;
    shortcut_asked = shortcut_asked_;
  }
  // With an earlier approval to restore, no dialog is expected and the page stays quiet, unless
  // the user asked again.
  if (!first_time_ && !again) return {};
  switch (stage()) {
    case Stage::NotAsked: return asks_shortcut() ? words_.both : words_.keyboard_only;
    case Stage::Shortcut: return words_.shortcut;
    case Stage::Keyboard: return shortcut_asked ? words_.keyboard : words_.keyboard_alone;
    case Stage::Done: break;
  }
  return {};
}

bool PortalConsent::can_ask_again() const {
  // A paused keyboard is Pending, not Unavailable, so it offers no new question.
  return stage() == Stage::Done && remote_->keyboard_path().state == PortalPath::State::Unavailable;
}

bool PortalConsent::ask_again() {
  if (!can_ask_again()) return false;
  {
    std::lock_guard lock(mu_);
    asked_again_ = true;
    // The second asking has no shortcut in front of it, so the page must not say "2 of 2".
    shortcut_asked_ = false;
  }
  log_portal().info("Asking the desktop again for the keyboard");
  ask_keyboard();
  return true;
}

void PortalConsent::note_shortcut_bound() {
  {
    std::lock_guard lock(mu_);
    if (shortcut_known_ || shortcut_bound_.empty()) return;
    shortcut_known_ = true;
  }
  // A later start then tells of one question, not two, when only the keyboard is asked.
  try {
    write_file_atomic(shortcut_bound_, "bound\n");
  } catch (const std::exception& e) {
    log_portal().warning("The note that the shortcut is bound was not written: %s", e.what());
  }
}

void PortalConsent::begin(const std::string& parent_window, std::chrono::milliseconds pause) {
  std::shared_ptr<PortalGlobalHotkey> hotkey;
  {
    std::lock_guard lock(mu_);
    if (begun_) return;
    begun_ = true;
    parent_ = parent_window;
    hotkey = hotkey_;
  }
  log_portal().info("Asking the desktop%s, the dialogs' parent window %s",
                    hotkey ? " for the shortcut, then the keyboard" : " for the keyboard",
                    parent_window.empty() ? std::string("unknown") : parent_window);
  // shared_from_this needs an object that a shared_ptr already holds; this copy keeps it alive
  // through the pause.
  auto self = shared_from_this();
  start_thread("portal-consent", [self, hotkey, parent_window, pause] {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (!hotkey) return self->ask_keyboard();
    {
      std::lock_guard lock(self->mu_);
      self->shortcut_asked_ = !self->shortcut_known_;
    }
    self->set_stage(Stage::Shortcut);
    std::weak_ptr<PortalConsent> weak = self;
    hotkey->start(
        [weak](const PortalPath& path) {
          auto me = weak.lock();
          if (!me) return;
          if (path.state == PortalPath::State::Ready) me->note_shortcut_bound();
          // Ready and Unavailable both lead on to the keyboard, which does not depend on the
          // shortcut. The stage check lets only the first such answer do so; later changes of the
          // shortcut's path just refresh the page.
          if (path.state != PortalPath::State::Pending && me->stage() == Stage::Shortcut) {
            me->ask_keyboard();
          } else if (me->changed_) {
            me->changed_();
          }
        },
        parent_window);
  });
}

void PortalConsent::ask_keyboard() {
  std::string parent;
  {
    std::lock_guard lock(mu_);
    parent = parent_;
  }
  set_stage(Stage::Keyboard);
  // remote_ keeps this callback in its on_change, so a strong reference would tie the two objects
  // into a cycle that frees neither.
  std::weak_ptr<PortalConsent> weak = shared_from_this();
  remote_->start(
      [weak](const PortalPath& path) {
        auto me = weak.lock();
        if (!me) return;
        if (path.state != PortalPath::State::Pending && me->stage() == Stage::Keyboard) {
          me->set_stage(Stage::Done);
        } else if (me->changed_) {
          me->changed_();
        }
      },
      parent);
}

}  // namespace vesk
