// Start-up: builds the host object, opens the settings window and runs the main loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/commands.h"
#include "app/exposed.h"
#include "app/transcribe_file.h"
#include "core/desktop_session.h"
#include "core/instance_lock.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/platform_name.h"
#include "core/threads.h"
#include "overlay/overlay.h"
#include "platform/atspi_focus.h"
#include "platform/command_socket.h"
#include "platform/gio_browser.h"
#include "platform/main_loop.h"
#include "platform/paste_choice.h"
#include "platform/mpris_players.h"
#include "platform/portal_consent.h"
#include "platform/portal_remote_desktop.h"
#include "platform/portal_shortcut.h"
#include "platform/status_notifier.h"
#include "platform/web_window.h"
#include "platform/x11_hotkey.h"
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

vesk::InstancePlace instance_place_of(const std::filesystem::path& app_dir, std::string* note) {
  std::optional<std::string> runtime_dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v) runtime_dir = v;
  return vesk::usable_instance_place(app_dir, runtime_dir, note);
}

// `vesk --toggle` and friends: one command to the running program, its answer printed.
[[noreturn]] void send_to_running(const vesk::InstancePlace& place, const std::string& command) {
  using vesk::platform::CommandReply;
  const CommandReply reply = vesk::platform::send_command(place.socket, command, std::chrono::seconds(10), place.lock);
  switch (reply.kind) {
    case CommandReply::Kind::Answered: {
      const vesk::AnswerOutcome outcome = vesk::answer_outcome(reply.line);
      std::fprintf(outcome.status == 0 ? stdout : stderr, "%s\n", outcome.text.c_str());
      end_process(outcome.status);
    }
    case CommandReply::Kind::NotRunning:
      std::fputs("VESK is not running\n", stderr);
      end_process(1);
    case CommandReply::Kind::Failed:
      break;
  }
  std::fprintf(stderr, "VESK did not answer: %s\n", reply.line.c_str());
  end_process(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk;
  keep_heaps_few();
  // A file to transcribe: no window, no lock, no log file.
  if (const std::optional<int> status = run_transcribe_command(argc, argv)) end_process(*status);

  const CommandLine command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (command_line.kind == CommandLine::Kind::Help) {
    std::fputs(usage_text().c_str(), stdout);
    end_process(0);
  }
  if (command_line.kind == CommandLine::Kind::Bad) {
    std::fprintf(stderr, "vesk: %s\n\n%s", command_line.error.c_str(), usage_text().c_str());
    end_process(2);
  }

  // 1. Paths, and the application directory.
  const AppPaths& paths = init_app_paths();
  std::string place_note;
  const InstancePlace place = instance_place_of(paths.app_dir, &place_note);
  if (command_line.kind == CommandLine::Kind::Remote) send_to_running(place, command_line.command);
  // One program per application directory: a second start shows the running one's window and
  // ends here, before it touches any file.
  platform::InstanceClaim claim = platform::claim_instance(place, std::chrono::seconds(10));
  switch (claim.kind) {
    case platform::InstanceClaim::Kind::Owner:
      break;
    case platform::InstanceClaim::Kind::OtherAnswered:
      std::fputs("VESK is already running; its settings window was brought to the front\n", stdout);
      end_process(0);
    case platform::InstanceClaim::Kind::OtherSilent:
      std::fprintf(stderr, "VESK is already running but does not answer: %s\n", claim.line.c_str());
      end_process(1);
    case platform::InstanceClaim::Kind::Unlocked:
      std::fprintf(stderr, "vesk: starting without the single-instance lock: %s\n", claim.line.c_str());
      break;
  }
  if (claim.kind == platform::InstanceClaim::Kind::Owner && !claim.server) {
    std::fprintf(stderr, "vesk: `vesk --toggle` and the other commands will not reach this program: %s\n",
                 claim.line.c_str());
  }
  // 2. Log file and crash hooks.
  setup_logging();
  if (!place_note.empty()) log_vesk().warning("Command socket: %s", place_note);
  // 3. The start line.
  log_vesk().info("Starting vesk v%s on %s", VERSION, PLATFORM);

  // 4. The host object, alive until the process ends. The service address may come from the
  // environment (VESK_API_BASE), like the model hub's (HF_ENDPOINT).
  use_api_base_from_environment();
  platform::init();
  auto browser = std::make_shared<platform::GioBrowserLauncher>();
  ApiDeps deps;
  const DesktopSession session = detect_desktop_session(process_environment());
  deps.hotkey_method = x11_input_methods(session).hotkey;
  deps.hotkey_method_for = [session](const std::string& combination) {
    return x11_input_methods(session, combination).hotkey;
  };
  deps.browser = browser;
  deps.media = std::make_shared<MprisPlayers>();
  // The focused field and its text, from the accessibility bus through the helper beside us.
  deps.focus = std::make_shared<AtspiFocus>(focus_helper_path(executable_dir()));
  // The paste facility for this session: X11, a Wayland compositor that lets a background
  // program type, or the clipboard alone.
  PasteSetup paste = choose_paste(session == DesktopSession::Wayland);
  deps.clipboard = paste.clipboard;
  deps.keyboard = paste.keyboard;
  deps.clipboard_only = paste.clipboard_only;
  deps.paste_method = paste_method_name(paste.method);
  if (paste.method == PasteMethod::XTest && !paste.keyboard) {
    deps.paste_method = "None: no synthetic keyboard \xE2\x80\x94 the text stays on the clipboard";
  }
  deps.start_hotkey = [](const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
    // The listener lives as long as the process.
    auto hotkey = std::make_shared<X11Hotkey>(combo, std::move(events));
    hotkey->start();
    return hotkey;
  };
  // The language hotkey: an X11 grab; under Wayland the portal's shortcut comes first (below).
  deps.start_language_hotkey = deps.start_hotkey;
  // Wayland session: the desktop portal's shortcut and paste come first. Its talk runs on a
  // thread of its own; until the desktop has approved (or where it offers neither), what was
  // set up above stands in, and the About tab says which is in use.
  // The desktop's questions are asked in one order, once the settings window exists to be
  // their parent and its page has said what is coming (PortalConsent).
  std::shared_ptr<PortalConsent> consent;
  auto api_slot = std::make_shared<std::weak_ptr<Api>>();
  if (session == DesktopSession::Wayland) {
    auto portal = std::make_shared<PortalBus>();
    auto remote = std::make_shared<PortalRemoteDesktop>(portal, paths.app_dir / "portal-restore-token");
    consent = std::make_shared<PortalConsent>(
        remote,
        [api_slot] {
          if (auto api = api_slot->lock()) api->_desktop_changed();
        },
        paths.app_dir / "portal-shortcut-bound");
    deps.keyboard = std::make_shared<PortalKeyboard>(remote, deps.keyboard);
    deps.clipboard = std::make_shared<PortalClipboard>(remote, deps.clipboard);
    // The portal keyboard says when it cannot type yet; then the user pastes.
    deps.clipboard_only = false;
    deps.live_paste_method = [remote, fallback = deps.paste_method] {
      if (remote->keyboard_ready()) return remote->method_text();
      return remote->method_text() + "; meanwhile: " + fallback;
    };
    deps.live_desktop_asking = [consent] { return consent->asking(); };
    deps.live_desktop_can_ask_again = [consent] { return consent->can_ask_again(); };
    deps.ask_desktop_again = [consent] { return consent->ask_again(); };
    struct HotkeySlot {
      std::mutex mu;
      std::shared_ptr<PortalGlobalHotkey> hotkey;
    };
    auto slot = std::make_shared<HotkeySlot>();
    deps.live_hotkey_method = [slot, fallback = deps.hotkey_method] {
      std::lock_guard lock(slot->mu);
      return slot->hotkey ? slot->hotkey->method_text() : fallback;
    };
    deps.start_hotkey = [portal, slot, consent, x11 = deps.start_hotkey](
                            const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
      // Asked for by the consent's story, after the page has spoken.
      auto hotkey = std::make_shared<PortalGlobalHotkey>(portal, combo, std::move(events), x11);
      consent->set_hotkey(hotkey);
      std::lock_guard lock(slot->mu);
      slot->hotkey = hotkey;
      return hotkey;
    };
    // A shortcut of its own in a session of its own, asked for once the desktop's first
    // questions are answered (or at once, when the user sets it later); where the portal
    // offers none, the X11 grab as before.
    deps.start_language_hotkey = [portal, consent, x11 = deps.start_language_hotkey](
                                     const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
      auto hotkey = std::make_shared<PortalGlobalHotkey>(portal, combo, std::move(events), x11,
                                                         PortalShortcutSpec::language(combo));
      std::weak_ptr<PortalGlobalHotkey> weak = hotkey;
      consent->when_done([weak](const std::string& parent) {
        if (auto me = weak.lock()) me->start({}, parent);
      });
      return hotkey;
    };
  }
  complete_core_deps(deps);
  auto api = std::make_shared<Api>(std::move(deps));
  *api_slot = api;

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
  // Closed by the window manager: hidden when the user keeps VESK running, else the end.
  settings->on_closed([api] {
    if (api->_keeps_running()) {
      log_vesk().info("Window closed; VESK keeps running");
      return true;
    }
    platform::quit_main_loop();
    return false;
  });
  api->_set_settings_window(settings);

  // 6. The overlay pill, hidden until the first recording.
  api->_set_overlay_window(create_overlay());

  // 7. The page-loaded sequence, on a thread of its own so the window stays responsive.
  settings->on_page_loaded([api] { start_thread("page-loaded", [api] { api->on_loaded(); }); });
  // Under Wayland the desktop's questions, once the page shows what they will be: their parent
  // is the settings window, and a first start leaves the user a moment to read the page.
  if (consent) {
    auto asked = std::make_shared<bool>(false);
    std::weak_ptr<platform::WebWindow> window = settings;
    settings->on_page_loaded([api, consent, asked, window] {
      api->_desktop_changed();
      if (*asked) return;
      *asked = true;
      auto w = window.lock();
      if (!w) return consent->begin("", std::chrono::milliseconds(0));
      w->export_handle([consent](const std::string& handle) {
        consent->begin(handle, consent->first_time() ? std::chrono::milliseconds(2500) : std::chrono::milliseconds(0));
      });
    });
  }

  // 8. The global hotkey listener, and the commands of `vesk --toggle` and friends (answered
  // on the socket's own threads; the window is shown on the GTK thread).
  api->_start_hotkey();
  if (claim.server) {
    claim.server->start([api](const std::string& line) { return answer_command(*api, line); });
  }

  // 9. The tray icon, where the desktop shows one: Show, Start/Stop dictation, Quit.
  std::weak_ptr<platform::WebWindow> shown = settings;
  auto tray = std::make_shared<platform::StatusNotifier>(platform::TrayActions{
      .show = [shown] { if (auto w = shown.lock()) w->show(); },
      // Off the main thread: starting a recording opens the microphone.
      .toggle = [api] { start_thread("tray-toggle", [api] { api->_dictation.toggle(); }); },
      .quit = [] { platform::quit_main_loop(); },
      .recording = [api] { return api->_dictation._is_recording.load(); },
      .phase = [api] {
        if (api->_dictation._is_recording) return platform::TrayPhase::Recording;
        const std::string status = api->_windows.last_status();
        for (const char* working : {"Transcribing", "Processing"}) {
          if (status.rfind(working, 0) == 0) return platform::TrayPhase::Working;
        }
        return platform::TrayPhase::Idle;
      },
  });
  bool tray_started = false;
  if (std::string why; tray->start(&why)) {
    tray_started = true;
    api->_windows.on_dictation_change([tray] { tray->changed(); });
  } else {
    log_vesk().info("No tray icon: %s", why);
  }

  // 10. The main loop; when it returns the process ends without waiting for any thread. A
  // start at login (--background) leaves the window hidden where a tray icon can bring it
  // back: it opens from the tray, a second `vesk` or the hotkey.
  if (!command_line.background || !tray_started) {
    settings->show();
  } else {
    log_vesk().info("Started in the background; the window opens from the tray or with `vesk`");
  }
  platform::run_main_loop();
  end_process(0);
}
