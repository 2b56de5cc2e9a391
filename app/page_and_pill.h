#pragma once

// The host object's two windows, the settings page and the pill, as features see them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/platform_facades.h"
#include "core/surface.h"
#include "overlay/overlay.h"

namespace vesk {

class Windows : public UserSurface {
 public:
  // Set by start-up; a call while a window is missing does nothing.
  void set_settings(std::shared_ptr<PageWindow> w);
  void set_pill(std::shared_ptr<OverlayPill> p);
  std::shared_ptr<PageWindow> settings() const;
  // Set by start-up: told each time a recording starts or stops and each time the status
  // changes (the tray's label and icon).
  void on_dictation_change(std::function<void()> listener);
  std::shared_ptr<OverlayPill> pill() const;

  void page_script(const std::string& script) override;
  void status(const std::string& text, const std::string& color) override;
  void record_button(bool recording) override;
  bool show_pill(const std::string& text, const std::string& color) override;
  bool hide_pill() override;
  bool pill_notice(const std::string& text, const std::string& color,
                   std::chrono::milliseconds shown_for = kPillNoticeTime) override;
  void pill_meter(double seconds, double level) override;
  void pill_language(const std::string& code) override;
  void pill_words(const std::string& words) override;
  bool holds_focus() const override;
  void show_settings() override;

  // The page's status text as last set, and the pill's text while it shows a dictation's
  // phase ("" when hidden or showing a notice).
  std::string last_status() const;
  std::string pill_text() const;

 private:
  void changed();

  mutable std::mutex mu_;
  std::shared_ptr<PageWindow> settings_;
  std::shared_ptr<OverlayPill> pill_;
  std::function<void()> change_listener_;
  std::string status_;
  // What the pill shows, and a count of its shows and hides, which the timer of a notice
  // compares; shared with that timer, which may outlive the windows.
  struct PillShown {
    std::mutex mu;
    std::string text;
    std::uint64_t changes = 0;
  };
  std::shared_ptr<PillShown> shown_ = std::make_shared<PillShown>();
};

}  // namespace vesk
