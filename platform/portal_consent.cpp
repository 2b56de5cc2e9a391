/*
 * Walks the user through the desktop's questions, from NotAsked through Shortcut and Keyboard to
 * Done. begin starts a thread for the pause and the first question; after that the path reports of
 * the hotkey and of the remote desktop drive the stages, and a refusal moves the story on just as
 * an approval does. Stage, parent window and queued questions share one mutex, and callbacks run
 * outside it.
 */
#include "platform/portal_consent.h"

#include <thread>

#include "core/logging.h"
#include "core/threads.h"

namespace vesk {

const char* const kConsentPreamble =
    "Your desktop will now ask two things, one after the other. First, a keyboard shortcut that starts and "
    "stops dictation: accept it. Then remote interaction, so that VESK can press Ctrl+V in the window you "
    "dictate into: switch \xE2\x80\x9C" "Allow Remote Interaction\xE2\x80\x9D on and confirm (Share, or Approve). "
    "Without it VESK only copies the text and you paste it yourself.";
const char* const kConsentShortcut =
    "The desktop asks now (1 of 2): the keyboard shortcut that starts and stops dictation. Accept it in its "
    "dialog. Next it asks for remote interaction, so that VESK can paste for you.";
const char* const kConsentKeyboard =
    "The desktop asks now (2 of 2): remote interaction, so that VESK can press Ctrl+V in the window you "
    "dictate into. Switch \xE2\x80\x9C" "Allow Remote Interaction\xE2\x80\x9D on and confirm (Share, or Approve). "
    "Without it VESK only copies the text.";

// first_time_ is fixed before anything is asked, since a token saved during the story would
// otherwise blank the page's words halfway. It reads the member, not the moved-from parameter, and
// so relies on remote_ being declared before it.
PortalConsent::PortalConsent(std::shared_ptr<PortalRemoteDesktop> remote, std::function<void()> changed)
    : remote_(std::move(remote)), changed_(std::move(changed)), first_time_(!remote_->has_restore_token()) {}

void PortalConsent::set_hotkey(std::shared_ptr<PortalGlobalHotkey> hotkey) {
  std::lock_guard lock(mu_);
  hotkey_ = std::move(hotkey);
}

bool PortalConsent::first_time() const { return first_time_; }

PortalConsent::Stage PortalConsent::stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

void PortalConsent::set_stage(Stage stage) {
  std::vector<std::function<void(const std::string&)>> after;
  std::string parent;
  {
    std::lock_guard lock(mu_);
    stage_ = stage;
    if (stage == Stage::Done) {
      // Taken together with the stage change, so a question arriving in when_done is either in
      // this list or finds Done and runs directly.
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

std::string PortalConsent::asking() const {
  if (!first_time_) return {};
  switch (stage()) {
    case Stage::NotAsked: return kConsentPreamble;
    case Stage::Shortcut: return kConsentShortcut;
    case Stage::Keyboard: return kConsentKeyboard;
    case Stage::Done: break;
  }
  return {};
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
  auto self = shared_from_this();
  start_thread("portal-consent", [self, hotkey, parent_window, pause] {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (!hotkey) return self->ask_keyboard();
    self->set_stage(Stage::Shortcut);
    // The hotkey is held by this object, so a strong reference in its callback would form a cycle.
    std::weak_ptr<PortalConsent> weak = self;
    hotkey->start(
        [weak](const PortalPath& path) {
          auto me = weak.lock();
          if (!me) return;
          // The stage check lets the first settled report ask the next question; later changes of
          // the shortcut only refresh the page.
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
  // The stage is set before start, because a report that comes at once must already find Keyboard
  // to end the story.
  set_stage(Stage::Keyboard);
  std::weak_ptr<PortalConsent> weak = shared_from_this();
  remote_->start(
      [weak](const PortalPath& path) {
        auto me = weak.lock();
        if (!me) return;
        // A keyboard paused and resumed after the story reports again, but by then the stage is
        // Done and only the page is refreshed.
        if (path.state != PortalPath::State::Pending && me->stage() == Stage::Keyboard) {
          me->set_stage(Stage::Done);
        } else if (me->changed_) {
          me->changed_();
        }
      },
      parent);
}

}  // namespace vesk
