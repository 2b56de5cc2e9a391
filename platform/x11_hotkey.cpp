#include "platform/x11_hotkey.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/threads.h"

namespace vesk {

namespace {

constexpr uint32_t kSpaceKeysym = 0x0020;
constexpr uint32_t kNumLockKeysym = 0xff7f;

// Keycodes that produce `keysym` in the server's keyboard mapping.
std::vector<xcb_keycode_t> keycodes_for(xcb_connection_t* c, uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_keycode_t min = setup->min_keycode;
  const xcb_keycode_t max = setup->max_keycode;
  std::vector<xcb_keycode_t> out;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, min, static_cast<uint8_t>(max - min + 1)), nullptr);
  if (!reply) return out;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int per = reply->keysyms_per_keycode;
  for (int kc = min; kc <= max; ++kc) {
    for (int i = 0; i < per; ++i) {
      if (syms[(kc - min) * per + i] == keysym) {
        out.push_back(static_cast<xcb_keycode_t>(kc));
        break;
      }
    }
  }
  std::free(reply);
  return out;
}

// The modifier bit that NumLock sits on (Mod2 on most set-ups).
uint16_t numlock_mask(xcb_connection_t* c) {
  const auto numlock = keycodes_for(c, kNumLockKeysym);
  uint16_t mask = 0;
  xcb_get_modifier_mapping_reply_t* reply =
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  if (!reply) return XCB_MOD_MASK_2;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
  const int per = reply->keycodes_per_modifier;
  for (int mod = 0; mod < 8; ++mod) {
    for (int i = 0; i < per; ++i) {
      for (auto kc : numlock) {
        if (codes[mod * per + i] == kc) mask = static_cast<uint16_t>(1u << mod);
      }
    }
  }
  std::free(reply);
  return mask ? mask : XCB_MOD_MASK_2;
}

}  // namespace

struct X11Hotkey::Impl {
  std::function<void()> on_press;
  xcb_connection_t* conn = nullptr;
  xcb_keycode_t keycode = 0;

  ~Impl() {
    if (conn) xcb_disconnect(conn);
  }

  bool is_key(xcb_generic_event_t* ev, uint8_t type) const {
    return ev && (ev->response_type & 0x7f) == type &&
           reinterpret_cast<xcb_key_press_event_t*>(ev)->detail == keycode;
  }

  void run() {
    bool down = false;
    xcb_generic_event_t* pending = nullptr;
    for (;;) {
      xcb_generic_event_t* ev = pending ? pending : xcb_wait_for_event(conn);
      pending = nullptr;
      if (!ev) break;  // the connection is gone
      if (is_key(ev, XCB_KEY_PRESS)) {
        if (!down) {
          down = true;
          on_press();
        }
      } else if (is_key(ev, XCB_KEY_RELEASE)) {
        // Key repeat sends a release and a press with the same time: not a new press.
        const xcb_timestamp_t t = reinterpret_cast<xcb_key_release_event_t*>(ev)->time;
        xcb_generic_event_t* next = xcb_poll_for_event(conn);
        if (is_key(next, XCB_KEY_PRESS) && reinterpret_cast<xcb_key_press_event_t*>(next)->time == t) {
          std::free(next);
        } else {
          down = false;
          pending = next;
        }
      }
      std::free(ev);
    }
  }
};

X11Hotkey::X11Hotkey(std::function<void()> on_press) : impl_(std::make_shared<Impl>()) {
  impl_->on_press = std::move(on_press);
  int screen_no = 0;
  impl_->conn = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(impl_->conn)) {
    throw std::runtime_error("cannot connect to the X display for the hotkey");
  }
  xcb_connection_t* c = impl_->conn;
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  const auto space = keycodes_for(c, kSpaceKeysym);
  if (space.empty()) throw std::runtime_error("the keyboard has no Space key");
  impl_->keycode = space.front();
  const uint16_t num = numlock_mask(c);
  const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, num, static_cast<uint16_t>(num | XCB_MOD_MASK_LOCK)};
  std::vector<xcb_void_cookie_t> cookies;
  for (uint16_t extra : variants) {
    cookies.push_back(xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(XCB_MOD_MASK_CONTROL | extra),
                                           impl_->keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  bool taken = false;
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
      taken = taken || err->error_code == 10;  // BadAccess: another client holds it
      std::free(err);
    }
  }
  if (taken) {
    throw std::runtime_error("Control+Space is already used by another program");
  }
}

X11Hotkey::~X11Hotkey() = default;

void X11Hotkey::start() {
  auto impl = impl_;
  start_thread("hotkey", [impl] { impl->run(); });
}

}  // namespace vesk
