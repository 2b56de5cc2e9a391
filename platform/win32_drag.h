#pragma once
// Moving the frameless settings window with the mouse on Windows. Built only for Windows.

#include <windows.h>

#include <functional>

namespace vesk {

// Finds the top-level window titled `title` and keeps it under the moving mouse, on a
// background thread, until the left mouse button is released: every 8 ms it is placed at its
// starting position plus the distance the mouse has moved from where the drag started, so the
// grabbed point stays under the mouse. Returns at once; does nothing when no such window
// exists. `start_thread` runs the loop's body on a new background thread (CreateThread when
// not given).
void start_window_drag(const wchar_t* title,
                       const std::function<void(std::function<void()>)>& start_thread = nullptr);
// The same for a window the caller holds; nothing for a null handle.
void start_window_drag(HWND window, const std::function<void(std::function<void()>)>& start_thread = nullptr);

}  // namespace vesk
