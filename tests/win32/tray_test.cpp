// The tray icon and the start at login under Wine: the icon is taken by Wine's own tray, the
// menu's commands reach their actions, and the Run key is written in and removed from the
// registry of the Wine prefix.
#include <windows.h>

#include <atomic>
#include <string>

#include "app/background.h"
#include "core/config.h"
#include "core/paths.h"
#include "harness.h"
#include "platform/tray_win32.h"

using vesk::platform::TrayIcon;

namespace {

std::wstring menu_label(HMENU menu, UINT id) {
  wchar_t text[128];
  const int n = GetMenuStringW(menu, id, text, 128, MF_BYCOMMAND);
  return std::wstring(text, n > 0 ? static_cast<size_t>(n) : 0);
}

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run key's value "VESK" as the registry holds it; "<none>" when it is not there.
std::wstring run_value() {
  wchar_t value[1024];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"VESK", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return value;
}

std::string narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

WIN32_TEST(tray_menu_has_the_entries_of_every_system_and_follows_the_recording) {
  for (const bool recording : {false, true}) {
    HMENU menu = vesk::platform::build_tray_menu(recording);
    REQUIRE(menu);
    CHECK(GetMenuItemCount(menu) == 4);
    CHECK(menu_label(menu, vesk::platform::kTrayShow) == L"Show VESK");
    CHECK(menu_label(menu, vesk::platform::kTrayToggle) == (recording ? L"Stop dictation" : L"Start dictation"));
    CHECK(menu_label(menu, vesk::platform::kTrayQuit) == L"Quit");
    MENUITEMINFOW separator{};
    separator.cbSize = sizeof separator;
    separator.fMask = MIIM_FTYPE;
    CHECK(GetMenuItemInfoW(menu, 2, TRUE, &separator) && (separator.fType & MFT_SEPARATOR));
    DestroyMenu(menu);
  }
}

WIN32_TEST(tray_icon_is_added_and_its_menu_commands_reach_their_actions) {
  std::atomic<int> shown{0}, toggled{0}, quit{0};
  std::atomic<bool> recording{false};
  {
    TrayIcon tray({.show = [&] { ++shown; },
                   .toggle = [&] { ++toggled; },
                   .quit = [&] { ++quit; },
                   .recording = [&] { return recording.load(); },
                   .phase = {}});
    std::string why;
    REQUIRE_MSG(tray.start(&why), why);
    CHECK_MSG(tray.icon_shown(), "Shell_NotifyIcon did not take the icon");
    HWND window = tray.window();
    REQUIRE(window);
    // What the menu sends when an entry is chosen.
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(vesk::platform::kTrayShow, 0), 0);
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(vesk::platform::kTrayToggle, 0), 0);
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(vesk::platform::kTrayQuit, 0), 0);
    CHECK_MSG(shown == 1 && toggled == 1 && quit == 1,
              "show " << shown << ", toggle " << toggled << ", quit " << quit);
    // A closed window does not end the tray: the program keeps running in the background.
    SendMessageW(window, WM_CLOSE, 0, 0);
    CHECK(IsWindow(window));
    recording = true;
    tray.recording_changed();
    // The icon is still there to be changed (NIM_MODIFY answers only for an icon it has).
    NOTIFYICONDATAW probe{};
    probe.cbSize = sizeof probe;
    probe.hWnd = window;
    probe.uID = 1;
    probe.uFlags = NIF_TIP;
    wcscpy(probe.szTip, L"VESK");
    CHECK(Shell_NotifyIconW(NIM_MODIFY, &probe));
  }
  CHECK(quit == 1);
}

WIN32_TEST(start_at_login_writes_and_removes_the_run_key) {
  win32_test::TempFolder dir;
  vesk::set_app_paths(vesk::AppPaths::in(dir.path(), dir / L"ui"));
  vesk::Settings config;
  const vesk::LoginStart login = vesk::login_start([](const char*) { return std::optional<std::string>(); });
  const std::filesystem::path program = L"C:\\Program Files\\VESK \x00e9\\vesk.exe";
  const auto set = [&](bool on, const std::filesystem::path& exe) {
    vesk::store_background_option(config, "start_at_login", on, login, exe);
  };
  set(false, program);
  CHECK(!vesk::BackgroundOptions::read(config, login).start_at_login);
  CHECK(run_value() == L"<none>");

  set(true, program);
  CHECK(vesk::BackgroundOptions::read(config, login).start_at_login);
  CHECK_MSG(run_value() == L"\"C:\\Program Files\\VESK \x00e9\\vesk.exe\" --background", narrow(run_value()));

  // Removed by hand: the switch shows it off.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"VESK");
  CHECK(!vesk::BackgroundOptions::read(config, login).start_at_login);

  set(true, program);
  set(false, program);
  CHECK(!vesk::BackgroundOptions::read(config, login).start_at_login);
  CHECK(run_value() == L"<none>");
  // Off twice is no failure.
  set(false, program);

  // A path that would end the quotes early is never written, and the setting stays off.
  std::string error;
  try {
    set(true, L"C:\\a\" --evil \"b\\vesk.exe");
  } catch (const std::exception& e) {
    error = e.what();
  }
  CHECK_MSG(error.find("cannot be written as a command") != std::string::npos, error);
  CHECK(run_value() == L"<none>");
  CHECK(config.get("start_at_login") == false);
}
