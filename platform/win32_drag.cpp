#include "platform/win32_drag.h"

#include <windows.h>

namespace vesk {

namespace {

constexpr DWORD kPollMs = 8;

struct Drag {
  HWND hwnd;
  POINT start;  // the mouse when the drag started
  RECT rect;    // the window when the drag started
};

// Every position is computed from the start of the drag, never from the previous move.
void drag_loop(const Drag& drag) {
  while (GetAsyncKeyState(VK_LBUTTON) & 0x8000) {
    POINT now{};
    GetCursorPos(&now);
    SetWindowPos(drag.hwnd, nullptr, drag.rect.left + now.x - drag.start.x,
                 drag.rect.top + now.y - drag.start.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    Sleep(kPollMs);
  }
}

DWORD WINAPI drag_thread(LPVOID param) {
  Drag* drag = static_cast<Drag*>(param);
  drag_loop(*drag);
  delete drag;
  return 0;
}

}  // namespace

void start_window_drag(const wchar_t* title,
                       const std::function<void(std::function<void()>)>& start_thread) {
  start_window_drag(FindWindowW(nullptr, title), start_thread);
}

void start_window_drag(HWND hwnd, const std::function<void(std::function<void()>)>& start_thread) {
  if (!hwnd) return;
  Drag drag{hwnd, {}, {}};
  GetCursorPos(&drag.start);
  GetWindowRect(hwnd, &drag.rect);
  if (start_thread) {
    start_thread([drag] { drag_loop(drag); });
    return;
  }
  HANDLE thread = CreateThread(nullptr, 0, drag_thread, new Drag(drag), 0, nullptr);
  if (thread) CloseHandle(thread);
}

}  // namespace vesk
