// The macOS show/hide rules, with AppKit replaced by a recording double.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "overlay/mac_overlay.h"

namespace vesk {
namespace {

// Stands in for AppKit: records every call, queues main-thread steps until `run_main`.
class FakeAppKit : public MacWindowSystem {
 public:
  std::vector<WindowInfo> windows;
  // Makes app_windows throw, but only after the walk is counted, so failed walks show up in
  // `walks` too.
  bool walk_throws = false;
  bool main_reachable = true;
  int walks = 0;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> queued;

  std::vector<WindowInfo> app_windows() override {
    ++walks;
    if (walk_throws) throw std::runtime_error("window list unavailable");
    return windows;
  }
  void order_front(NativeWindow w) override { calls.push_back("front " + name(w)); }
  void order_out(NativeWindow w) override { calls.push_back("out " + name(w)); }
  // A refused step is dropped, not queued, so a later run_main cannot run it.
  bool dispatch_main(std::function<void()> step) override {
    if (!main_reachable) return false;
    queued.push_back(std::move(step));
    return true;
  }
  void run_main() {
    // The queue is moved out before the loop, so a step that dispatches another one fills a fresh
    // queue for the next run_main instead of changing the vector being walked.
    auto steps = std::move(queued);
    queued.clear();
    for (auto& s : steps) s();
  }
  // Works only for handles that point at the zero-terminated names below, since the pointer itself
  // is read as the text.
  static std::string name(NativeWindow w) { return static_cast<const char*>(w); }
};

char kSettings[] = "settings";
char kPill[] = "pill";
char kOther[] = "other";

class MacOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appkit_ = std::make_shared<FakeAppKit>();
    // The toolkit callbacks log into the same list as the AppKit calls, so one comparison checks
    // both the route taken and the order.
    overlay_ = std::make_unique<MacOverlayVisibility>(
        appkit_, ToolkitVisibility{[this] { appkit_->calls.push_back("toolkit show"); },
                                   [this] { appkit_->calls.push_back("toolkit hide"); }});
  }
  std::shared_ptr<FakeAppKit> appkit_;
  std::unique_ptr<MacOverlayVisibility> overlay_;
};

TEST_F(MacOverlayTest, FirstShowFindsThe260By44WindowAndLaterCallsReuseIt) {
  // Sizes are truncated before comparing: 260.9 x 44.2 counts, 259.99 does not.
  appkit_->windows = {{kSettings, 480, 620}, {kOther, 259.99, 44}, {kPill, 260.9, 44.2},
                      {kOther, 260, 44}};
  overlay_->show();
  EXPECT_TRUE(appkit_->calls.empty()) << "show must only dispatch, not touch the window";
  appkit_->run_main();
  overlay_->hide();
  overlay_->show();
  appkit_->run_main();
  EXPECT_EQ(appkit_->calls, (std::vector<std::string>{"front pill", "out pill", "front pill"}));
  // Two shows and one walk: the window found first is kept, and the second 260 by 44 window later
  // in the list is never fronted.
  EXPECT_EQ(appkit_->walks, 1);
  EXPECT_EQ(FakeAppKit::name(overlay_->_nswindow()), "pill");
}

TEST_F(MacOverlayTest, WithoutTheNativeWindowTheToolkitShowsAndHides) {
  // Hide before any show never walks; a walk that finds nothing or fails falls back, and
  // the next show walks again.
  overlay_->hide();
  appkit_->windows = {{kSettings, 480, 620}};
  overlay_->show();
  appkit_->run_main();
  appkit_->walk_throws = true;
  overlay_->show();
  appkit_->run_main();
  appkit_->walk_throws = false;
  appkit_->windows.push_back({kPill, 260, 44});
  overlay_->show();
  appkit_->run_main();
  EXPECT_EQ(appkit_->calls,
            (std::vector<std::string>{"toolkit hide", "toolkit show", "toolkit show", "front pill"}));
  // One walk for each show: the first finds no match, the second throws, the third finds the pill.
  EXPECT_EQ(appkit_->walks, 3);
}

TEST_F(MacOverlayTest, UnreachableMainThreadFallsBackToTheToolkitOnTheCallersThread) {
  appkit_->windows = {{kPill, 260, 44}};
  appkit_->main_reachable = false;
  overlay_->show();
  overlay_->hide();
  EXPECT_EQ(appkit_->calls, (std::vector<std::string>{"toolkit show", "toolkit hide"}));
  // The window list stays unread although it holds a matching pill, because the refused dispatch
  // comes before any walk.
  EXPECT_EQ(appkit_->walks, 0);
}

}  // namespace
}  // namespace vesk
