/*
 * Forwards calls to the settings page and the pill, and keeps the last status and the pill's text
 * for others to read. Window pointers are copied under mu_ and used after it is released, so a
 * window stays alive through the call and may call back in here. The pill's text and change count
 * have their own mutex, and the two locks are never held together.
 */
#include "app/page_and_pill.h"

#include <thread>

#include "core/jsstr.h"
#include "core/threads.h"

namespace vesk {

void Windows::set_settings(std::shared_ptr<PageWindow> w) {
  std::lock_guard lock(mu_);
  settings_ = std::move(w);
}

void Windows::set_pill(std::shared_ptr<OverlayPill> p) {
  std::lock_guard lock(mu_);
  pill_ = std::move(p);
}

std::shared_ptr<PageWindow> Windows::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Windows::page_script(const std::string& script) {
  if (auto w = settings()) w->evaluate_script(script);
}

// The lock ends before page_script, which takes mu_ again through settings(); std::mutex is not
// recursive, so holding it would deadlock. The text is stored even with no settings window, and
// before the listener runs, so last_status() gives it the new value.
void Windows::status(const std::string& text, const std::string& color) {
  {
    std::lock_guard lock(mu_);
    status_ = text;
  }
  page_script("setStatus(" + js_str(text) + ", " + js_str(color) + ")");
  changed();
}

void Windows::record_button(bool recording) {
  page_script(std::string("setRecordingState(") + (recording ? "true" : "false") + ")");
  changed();
}

void Windows::show_settings() {
  if (auto w = settings()) w->show();
}

void Windows::changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    // Copied so that it runs unlocked: a listener may call last_status() or replace itself.
    listener = change_listener_;
  }
  if (listener) listener();
}

void Windows::on_dictation_change(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  change_listener_ = std::move(listener);
}

bool Windows::show_pill(const std::string& text, const std::string& color) {
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(mu_);
    pill = pill_;
  }
  // Without a pill, the recorded text and count stay untouched.
  if (!pill) return false;
  {
    std::lock_guard lock(shown_->mu);
    shown_->text = text;
    ++shown_->changes;
  }
  pill->update(text, color);
  pill->show();
  return true;
}

bool Windows::pill_notice(const std::string& text, const std::string& color, std::chrono::milliseconds shown_for) {
  std::shared_ptr<OverlayPill> shown_pill;
  {
    std::lock_guard lock(mu_);
    shown_pill = pill_;
  }
  if (!shown_pill) return false;
  std::uint64_t mine = 0;
  {
    // A notice is no dictation's phase: the pill's text as the command line reads it stays
    // empty.
    std::lock_guard lock(shown_->mu);
    shown_->text.clear();
    // The timer's ticket: if this makes the count 5, a show_pill during the wait makes it 6 and
    // the timer leaves the pill alone. Still 5, it clears the text, counts to 6 and hides.
    mine = ++shown_->changes;
  }
  shown_pill->update(text, color);
  shown_pill->show();
  // Weak, so a sleeping timer does not keep a replaced pill alive.
  std::weak_ptr<OverlayPill> pill = shown_pill;
  start_thread("pill-notice", [shown = shown_, pill, mine, shown_for] {
    std::this_thread::sleep_for(shown_for);
    {
      // Something else took the pill meanwhile (a recording started): it stays.
      std::lock_guard lock(shown->mu);
      if (shown->changes != mine) return;
      shown->text.clear();
      ++shown->changes;
    }
    if (auto p = pill.lock()) p->hide();
  });
  return true;
}

std::shared_ptr<OverlayPill> Windows::pill() const {
  std::lock_guard lock(mu_);
  return pill_;
}

void Windows::pill_meter(double seconds, double level) {
  if (auto p = pill()) p->meter(seconds, level);
}

void Windows::pill_words(const std::string& words) {
  if (auto p = pill()) p->words(words);
}

void Windows::pill_language(const std::string& code) {
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(mu_);
    pill = pill_;
  }
  if (pill) pill->language(code);
}

bool Windows::hide_pill() {
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(mu_);
    pill = pill_;
  }
  {
    std::lock_guard lock(shown_->mu);
    shown_->text.clear();
    // Counted even without a pill, so a notice timer still waiting gives up.
    ++shown_->changes;
  }
  if (!pill) return false;
  pill->hide();
  return true;
}

bool Windows::holds_focus() const {
  std::shared_ptr<PageWindow> settings;
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(mu_);
    settings = settings_;
    pill = pill_;
  }
  return (settings && settings->has_focus()) || (pill && pill->has_focus());
}

std::string Windows::last_status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string Windows::pill_text() const {
  // Guarded by shown_->mu, not mu_, because the notice thread writes this text too.
  std::lock_guard lock(shown_->mu);
  return shown_->text;
}

}  // namespace vesk
