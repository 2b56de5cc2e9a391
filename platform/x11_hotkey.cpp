#include "platform/x11_hotkey.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/hotkey_combo.h"
#include "core/threads.h"

namespace vesk {

namespace {

constexpr uint8_t kBadAccess = 10;
// A key-repeat release is followed at once by a press with the same time stamp; this long
// is allowed for that press to arrive before a release counts.
constexpr int kRepeatPairWaitMs = 15;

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

// The modifier bit that a key producing `keysym` sits on; `fallback` when none does.
uint16_t modifier_mask_of(xcb_connection_t* c, uint32_t keysym, uint16_t fallback) {
  const auto keys = keycodes_for(c, keysym);
  uint16_t mask = 0;
  xcb_get_modifier_mapping_reply_t* reply =
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  if (!reply) return fallback;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
  const int per = reply->keycodes_per_modifier;
  for (int mod = 0; mod < 8 && !mask; ++mod) {
    for (int i = 0; i < per; ++i) {
      if (codes[mod * per + i] && std::find(keys.begin(), keys.end(), codes[mod * per + i]) != keys.end()) {
        mask = static_cast<uint16_t>(1u << mod);
      }
    }
  }
  std::free(reply);
  return mask ? mask : fallback;
}

struct Grab {
  xcb_keycode_t key;
  uint16_t mods;
  bool operator==(const Grab&) const = default;
};

// What one combination takes on the server, and which key releases end it.
struct Binding {
  std::string label;
  std::vector<Grab> grabs;
  std::vector<xcb_keycode_t> release_keys;
};

struct ModifierKeys {
  unsigned bit;
  uint32_t left, right;
  uint16_t fallback_mask;
};

constexpr ModifierKeys kModifierKeys[] = {
    {HotkeyCombo::kCtrl, XK_Control_L, XK_Control_R, XCB_MOD_MASK_CONTROL},
    {HotkeyCombo::kShift, XK_Shift_L, XK_Shift_R, XCB_MOD_MASK_SHIFT},
    {HotkeyCombo::kAlt, XK_Alt_L, XK_Alt_R, XCB_MOD_MASK_1},
    {HotkeyCombo::kSuper, XK_Super_L, XK_Super_R, XCB_MOD_MASK_4},
};

}  // namespace

struct X11Hotkey::Impl {
  HotkeyEvents events;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  uint16_t numlock = XCB_MOD_MASK_2;
  xcb_keycode_t escape_key = 0;
  std::mutex mu;  // the binding and the requests that change grabs
  Binding binding;
  std::atomic<bool> escape_on{false};
  std::atomic<bool> closed{false};

  ~Impl() {
    if (conn) xcb_disconnect(conn);
  }

  uint16_t mask_of(const ModifierKeys& m) { return modifier_mask_of(conn, m.left, m.fallback_mask); }

  std::vector<uint16_t> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, numlock, static_cast<uint16_t>(numlock | XCB_MOD_MASK_LOCK)};
  }

  Binding resolve(const std::string& text) {
    const auto combo = parse_hotkey(text);
    if (!combo) throw std::runtime_error(hotkey_problem(text));
    Binding b;
    b.label = hotkey_label(*combo, /*full_names=*/true);
    uint16_t all = 0;
    for (const auto& m : kModifierKeys) {
      if (combo->modifiers & m.bit) all |= mask_of(m);
    }
    if (!combo->key.empty()) {
      const KeySym sym = XStringToKeysym(combo->key.c_str());
      if (sym == NoSymbol) throw std::runtime_error("there is no key named \"" + combo->key + "\"");
      const auto codes = keycodes_for(conn, static_cast<uint32_t>(sym));
      if (codes.empty()) throw std::runtime_error("the keyboard has no " + combo->key + " key");
      for (auto kc : codes) b.grabs.push_back({kc, all});
      b.release_keys = codes;
      return b;
    }
    // Modifiers alone: whichever of them goes down last completes the chord.
    for (const auto& m : kModifierKeys) {
      if (!(combo->modifiers & m.bit)) continue;
      const uint16_t others = static_cast<uint16_t>(all & ~mask_of(m));
      for (uint32_t sym : {m.left, m.right}) {
        for (auto kc : keycodes_for(conn, sym)) {
          b.grabs.push_back({kc, others});
          b.release_keys.push_back(kc);
        }
      }
    }
    if (b.grabs.empty()) throw std::runtime_error("the keyboard has no keys for " + b.label);
    return b;
  }

  // Grabs every variant of `grabs`; on any failure lets go of all of them and throws.
  void grab_all(const Binding& b) {
    std::vector<xcb_void_cookie_t> cookies;
    for (const Grab& g : b.grabs) {
      for (uint16_t extra : lock_variants()) {
        cookies.push_back(xcb_grab_key_checked(conn, 1, root, static_cast<uint16_t>(g.mods | extra), g.key,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      }
    }
    bool taken = false, failed = false;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* err = xcb_request_check(conn, cookie)) {
        taken = taken || err->error_code == kBadAccess;
        failed = true;
        std::free(err);
      }
    }
    if (!failed) return;
    ungrab_all(b.grabs, {});
    xcb_flush(conn);
    if (taken) throw std::runtime_error(b.label + " is already used by another program");
    throw std::runtime_error("the X server refused to grab " + b.label);
  }

  // Lets go of `grabs` except those also in `keep`.
  void ungrab_all(const std::vector<Grab>& grabs, const std::vector<Grab>& keep) {
    for (const Grab& g : grabs) {
      if (std::find(keep.begin(), keep.end(), g) != keep.end()) continue;
      for (uint16_t extra : lock_variants()) {
        xcb_ungrab_key(conn, g.key, root, static_cast<uint16_t>(g.mods | extra));
      }
    }
  }

  void rebind(const std::string& text) {
    std::lock_guard lock(mu);
    Binding next = resolve(text);
    if (next.grabs == binding.grabs) {
      binding.label = next.label;
      return;
    }
    // The new one is taken before the old one goes, so a refusal leaves the old one working.
    std::vector<Grab> fresh;
    for (const Grab& g : next.grabs) {
      if (std::find(binding.grabs.begin(), binding.grabs.end(), g) == binding.grabs.end()) fresh.push_back(g);
    }
    grab_all(Binding{next.label, fresh, {}});
    ungrab_all(binding.grabs, next.grabs);
    xcb_flush(conn);
    binding = std::move(next);
  }

  void set_escape(bool on) {
    std::lock_guard lock(mu);
    if (!escape_key || escape_on == on) return;
    for (uint16_t extra : lock_variants()) {
      if (on) {
        xcb_grab_key(conn, 1, root, extra, escape_key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      } else {
        xcb_ungrab_key(conn, escape_key, root, extra);
      }
    }
    xcb_flush(conn);
    escape_on = on;
  }

  bool is_press_of_binding(const xcb_key_press_event_t* ev) {
    const uint16_t mods = ev->state & 0xff & ~(XCB_MOD_MASK_LOCK | numlock);
    std::lock_guard lock(mu);
    for (const Grab& g : binding.grabs) {
      if (g.key == ev->detail && g.mods == mods) return true;
    }
    return false;
  }

  bool is_release_key(xcb_keycode_t key) {
    std::lock_guard lock(mu);
    return std::find(binding.release_keys.begin(), binding.release_keys.end(), key) != binding.release_keys.end();
  }

  // Whether the server has `key` down now. A key-repeat release and its press are made
  // together, so once the release has reached this client, the server has made the press too.
  bool is_down(xcb_keycode_t key) {
    xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr);
    if (!reply) return false;
    const bool down = (reply->keys[key / 8] >> (key % 8)) & 1;
    std::free(reply);
    return down;
  }

  // The next event if one arrives within `ms`; null otherwise.
  xcb_generic_event_t* next_event_within(int ms) {
    if (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) return ev;
    pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return nullptr;
    return xcb_poll_for_event(conn);
  }

  static uint8_t type_of(const xcb_generic_event_t* ev) { return ev->response_type & 0x7f; }

  void fire(const std::function<void()>& fn) {
    if (fn && !closed) fn();
  }

  void run() {
    bool down = false;
    xcb_generic_event_t* pending = nullptr;
    for (;;) {
      xcb_generic_event_t* ev = pending ? pending : xcb_wait_for_event(conn);
      pending = nullptr;
      if (!ev) break;  // the connection is gone
      const uint8_t type = type_of(ev);
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
      if (type == XCB_KEY_PRESS && escape_on && key->detail == escape_key) {
        fire(events.escape);
      } else if (type == XCB_KEY_PRESS && is_press_of_binding(key)) {
        if (!down) {
          down = true;
          fire(events.pressed);
        }
      } else if (type == XCB_KEY_RELEASE && down && is_release_key(key->detail)) {
        xcb_generic_event_t* next = next_event_within(kRepeatPairWaitMs);
        const auto* again = reinterpret_cast<xcb_key_press_event_t*>(next);
        if (next && type_of(next) == XCB_KEY_PRESS && again->detail == key->detail && again->time == key->time) {
          std::free(next);  // key repeat
        } else if (is_down(key->detail)) {
          // A repeat whose press has not arrived yet (a busy machine): the server still has the
          // key down. Its press, when it comes, finds the combination held already.
          pending = next;
        } else {
          down = false;
          pending = next;
          fire(events.released);
        }
      }
      std::free(ev);
    }
  }
};

X11Hotkey::X11Hotkey(const std::string& combo, HotkeyEvents events) : impl_(std::make_shared<Impl>()) {
  impl_->events = std::move(events);
  int screen_no = 0;
  impl_->conn = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(impl_->conn)) {
    throw std::runtime_error("cannot connect to the X display for the hotkey");
  }
  xcb_connection_t* c = impl_->conn;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  impl_->root = it.data->root;
  impl_->numlock = modifier_mask_of(c, XK_Num_Lock, XCB_MOD_MASK_2);
  const auto escape = keycodes_for(c, XK_Escape);
  impl_->escape_key = escape.empty() ? 0 : escape.front();
  std::lock_guard lock(impl_->mu);
  Binding b = impl_->resolve(combo);
  impl_->grab_all(b);
  impl_->binding = std::move(b);
}

X11Hotkey::~X11Hotkey() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->ungrab_all(impl_->binding.grabs, {});
    xcb_flush(impl_->conn);
  }
  impl_->set_escape(false);
  // Wakes the listener, which ends with the connection.
  shutdown(xcb_get_file_descriptor(impl_->conn), SHUT_RDWR);
}

void X11Hotkey::start() {
  auto impl = impl_;
  start_thread("hotkey", [impl] { impl->run(); });
}

void X11Hotkey::rebind(const std::string& combo) { impl_->rebind(combo); }

void X11Hotkey::grab_escape(bool on) { impl_->set_escape(on); }

}  // namespace vesk
