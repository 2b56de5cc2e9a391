#pragma once
// The native Windows pill: a per-pixel-alpha layered window painted with GDI+.
// Built only for Windows (mingw-w64 or MSVC); the Linux build does not compile it.

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "overlay/overlay.h"

namespace vesk {

// "#rrggbb" and an alpha -> the 0xAARRGGBB value that GDI+ brushes and pens take.
std::uint32_t argb(const std::string& color, unsigned alpha = 255);

// One painted frame as handed to a frame observer: the W x H top-down 32-bit pixels
// (premultiplied BGRA, as UpdateLayeredWindow takes them) and what they were painted from.
struct OverlayFrame {
  const std::uint32_t* pixels;
  int width;
  int height;
  std::string text;
  std::string color;
};

class _Win32OverlayPill : public OverlayPill {
 public:
  static constexpr int PILL_W = 220;
  static constexpr int PILL_H = 40;

  // Runs a body on a new background thread that nobody joins. The program passes its own
  // thread starter; without one the overlay uses CreateThread.
  using ThreadStarter = std::function<void(std::function<void()>)>;

  // Starts the overlay thread and returns once the (hidden, unpainted) window exists.
  explicit _Win32OverlayPill(ThreadStarter start_thread = nullptr);
  // The program keeps its overlay for its whole life; destroying one closes its window and
  // waits for the overlay thread to end.
  ~_Win32OverlayPill() override;
  _Win32OverlayPill(const _Win32OverlayPill&) = delete;
  _Win32OverlayPill& operator=(const _Win32OverlayPill&) = delete;

  void update(const std::string& text, const std::string& color) override;
  void show() override;
  void hide() override;

  HWND hwnd() const { return _hwnd; }

  // Called on the overlay thread after each repaint, before the frame is released.
  void set_frame_observer(std::function<void(const OverlayFrame&)> observer);

 private:
  enum class Command { repaint, show, hide };

  void _run();
  void _repaint();
  void _drain();
  void _push(Command command);
  static LRESULT CALLBACK wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  HWND _hwnd = nullptr;
  // _text, _color and the observer are guarded by _state_lock; _queue by _queue_lock.
  SRWLOCK _state_lock = SRWLOCK_INIT;
  std::string _text = "Recording...";
  std::string _color = "#444444";
  std::function<void(const OverlayFrame&)> _observer;
  SRWLOCK _queue_lock = SRWLOCK_INIT;
  std::deque<Command> _queue;
  HANDLE _ready = nullptr;  // manual-reset event: the window exists
  HANDLE _done = nullptr;   // manual-reset event: the overlay thread has ended
};

}  // namespace vesk
