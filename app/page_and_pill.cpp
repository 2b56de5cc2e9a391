#include "app/page_and_pill.h"

#include "core/jsstr.h"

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

void Windows::status(const std::string& text, const std::string& color) {
  {
    std::lock_guard lock(mu_);
    status_ = text;
  }
  page_script("setStatus(" + js_str(text) + ", " + js_str(color) + ")");
}

void Windows::record_button(bool recording) {
  page_script(std::string("setRecordingState(") + (recording ? "true" : "false") + ")");
}

bool Windows::show_pill(const std::string& text, const std::string& color) {
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(mu_);
    pill = pill_;
    if (pill) pill_text_ = text;
  }
  if (!pill) return false;
  pill->update(text, color);
  pill->show();
  return true;
}

void Windows::pill_meter(double seconds, double level) {
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(mu_);
    pill = pill_;
  }
  if (pill) pill->meter(seconds, level);
}

bool Windows::hide_pill() {
  std::shared_ptr<OverlayPill> pill;
  {
    std::lock_guard lock(mu_);
    pill = pill_;
    pill_text_.clear();
  }
  if (!pill) return false;
  pill->hide();
  return true;
}

std::string Windows::last_status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string Windows::pill_text() const {
  std::lock_guard lock(mu_);
  return pill_text_;
}

}  // namespace vesk
