// Start-up: builds the host object, opens the settings window and runs the main loop.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/exposed.h"
#include "core/instance_lock.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/platform_name.h"
#include "core/threads.h"
#include "overlay/overlay.h"
#include "platform/gio_browser.h"
#include "platform/gtk_clipboard.h"
#include "platform/main_loop.h"
#include "platform/web_window.h"
#include "platform/x11_hotkey.h"
#include "platform/x11_keyboard.h"
#include "service/service.h"

namespace {

// Test aid: when set, the settings page's document is written to this file after every
// pushed script, so an end-to-end test can read what the page shows.
constexpr const char* kPageStateVariable = "VESK_TEST_PAGE_STATE";

std::vector<std::string> exposed_names() {
  std::vector<std::string> names;
  for (const auto& op : vesk::exposed_operations()) names.emplace_back(op.name.c_str());
  return names;
}

[[noreturn]] void end_process(int status) {
  // Background threads are detached and may still run: no static destruction.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  using namespace vesk;

  // 1. Paths, and the application directory.
  const AppPaths& paths = init_app_paths();
  // A second start ends here, before it touches any file.
  exit_if_already_running(paths.app_dir);
  // 2. Log file and crash hooks.
  setup_logging();
  // 3. The start line.
  log_vesk().info("Starting vesk v%s on %s", VERSION, PLATFORM);

  // 4. The host object, alive until the process ends. The service address may come from the
  // environment (VESK_API_BASE), like the model hub's (HF_ENDPOINT).
  use_api_base_from_environment();
  platform::init();
  auto browser = std::make_shared<platform::GioBrowserLauncher>();
  ApiDeps deps;
  deps.browser = browser;
  deps.clipboard = std::make_shared<GtkClipboardWriter>();
  try {
    deps.keyboard = std::make_shared<XTestKeyboard>();
  } catch (const std::exception& e) {
    // Without it a dictation ends before delivery; the crash log records why.
    log_api().error("Synthetic keyboard unavailable: %s", e.what());
  }
  deps.start_hotkey = [](const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
    // The listener lives as long as the process.
    auto hotkey = std::make_shared<X11Hotkey>(combo, std::move(events));
    hotkey->start();
    return hotkey;
  };
  complete_core_deps(deps);
  auto api = std::make_shared<Api>(std::move(deps));

  // 5. The settings window, with the host object's public operations exposed to its page.
  platform::WindowOptions options;
  options.title = "VESK";
  options.width = 480;
  options.height = 620;
  options.page = paths.ui_dir / "index.html";
  options.page_dir = paths.ui_dir;
  options.drag_anywhere = true;
  options.exposed = exposed_names();
  options.bridge = [api](const std::string& name, const Json& args) {
    return call_exposed(*api, name, args);
  };
  options.open_outside = [browser](const std::string& uri) { browser->open(uri); };
  auto settings = platform::WebWindow::create(options);
  if (const char* state = std::getenv(kPageStateVariable); state && *state) {
    settings->write_page_state_to(state);
  }
  settings->on_closed([] { platform::quit_main_loop(); });
  api->_set_settings_window(settings);

  // 6. The overlay pill, hidden until the first recording.
  api->_set_overlay_window(create_overlay());

  // 7. The page-loaded sequence, on a thread of its own so the window stays responsive.
  settings->on_page_loaded([api] { start_thread("page-loaded", [api] { api->on_loaded(); }); });

  // 8. The global hotkey listener.
  api->_start_hotkey();

  // 9. The main loop; when it returns the process ends without waiting for any thread.
  settings->show();
  platform::run_main_loop();
  end_process(0);
}
