#pragma once

// The window classes of this program's own windows (the hotkey's and the tray's message
// windows, the settings window).

#include <windows.h>

namespace vesk::platform {

// Registers the class `name` with `procedure` (and the cursor and background a visible window
// wants); true when it is registered now or was before.
inline bool register_window_class(const wchar_t* name, WNDPROC procedure, HCURSOR cursor = nullptr,
                                  HBRUSH background = nullptr) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = cursor;
  wc.hbrBackground = background;
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace vesk::platform
