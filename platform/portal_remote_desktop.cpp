/*
 * Gets keystrokes and clipboard text into other programs through the desktop portal's remote
 * desktop session. start() runs a chain on the portal thread, each step begun by the reply to the
 * one before: create the session, choose the keyboard, ask for the clipboard if offered, start the
 * session, connect to the input service. The path turns Ready only when that service resumes the
 * keyboard. The session and input objects belong to the portal thread, while mu guards the results
 * other threads read; those threads send work over and wait. PortalKeyboard and PortalClipboard
 * choose between the portal and a fallback at each call.
 */
#include "platform/portal_remote_desktop.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixoutputstream.h>
#include <libei.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/files.h"
#include "core/logging.h"

namespace vesk {

namespace {

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kClipboard = "org.freedesktop.portal.Clipboard";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr uint32_t kKeyboardDevice = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
// The forms of plain text the clipboard offers; the first is what Wayland clients ask for.
const char* const kTextMimeTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
constexpr auto kCallTimeout = std::chrono::seconds(5);

// A restore token as the portal makes them; anything else in the file is ignored.
bool plausible_token(const std::string& t) {
  // Letters, digits, - and _ up to 256 characters pass. An empty text fails, which lets keep_token
  // treat a reply without a token like an unusable one.
  if (t.empty() || t.size() > 256) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Gives an empty text for a missing file and for an unusable token alike; callers take both as
// nothing to restore. keep_token ends the file with a line feed, which has to be cut off first,
// since the check would refuse it.
std::string read_token(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return {};
  std::string t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return plausible_token(t) ? t : std::string();
}

// evdev key codes of the US layout, used when the desktop sends no keymap.
int evdev_fallback(xkb_keysym_t sym) {
  // Each row's keys have consecutive codes, so a letter's code is its row's start plus its place:
  // v is at place 3 of the third row, 44 + 3 = 47. Digits and other keys are not covered and give
  // -1.
  static const char* const rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const int starts[] = {16, 30, 44};
  switch (sym) {
    case XKB_KEY_Control_L: return 29;
    case XKB_KEY_Shift_L: return 42;
    case XKB_KEY_Super_L: return 125;
    default: break;
  }
  const uint32_t ch = xkb_keysym_to_utf32(sym);
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; rows[r][i]; ++i) {
      if (static_cast<uint32_t>(rows[r][i]) == ch) return starts[r] + i;
    }
  }
  return -1;
}

// The evdev code of the first key that gives `sym` at the base level of the first layout.
int keymap_code(xkb_keymap* keymap, xkb_keysym_t sym) {
  // XKB numbers keys 8 higher than evdev does, so the left Control key, usually 37 in a keymap,
  // comes back as 29. Only level 0 is searched: a symbol that needs Shift is not found.
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t kc = min; kc <= max && kc >= 8; ++kc) {
    const xkb_keysym_t* syms = nullptr;
    const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, 0, 0, &syms);
    for (int i = 0; i < n; ++i) {
      if (syms[i] == sym) return static_cast<int>(kc) - 8;
    }
  }
  return -1;
}

// The file descriptor of a "(h)" reply, or -1 (and the reason in *why).
int fd_from_reply(GObject* source, GAsyncResult* res, std::string* why) {
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, res, &err);
  int fd = -1;
  if (reply) {
    // The reply holds an index into the descriptor list that came with the message, not a
    // descriptor. g_unix_fd_list_get hands out a duplicate that the caller must close, so it
    // outlives the list released below.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds) fd = g_unix_fd_list_get(fds, index, &err);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  if (fd < 0 && why) {
    if (err) g_dbus_error_strip_remote_error(err);
    *why = err ? err->message : "no file descriptor";
  }
  g_clear_error(&err);
  return fd;
}

}  // namespace

// The session's state, shared so that pending replies can hold it past the owner's end. Replies in
// the set-up chain keep a strong reference and check closed before going on; signal subscriptions
// and the input watch keep weak ones, as they would otherwise hold it for as long as they are
// registered.
struct PortalRemoteDesktop::Impl : std::enable_shared_from_this<PortalRemoteDesktop::Impl> {
  PortalBus* bus = nullptr;  // the owner keeps it alive longer than this
  std::filesystem::path restore_file;
  std::function<void(const PortalPath&)> on_change;
  std::string parent_window;
  std::atomic<bool> closed{false};

  // portal thread only
  std::string session;
  std::vector<unsigned> subscriptions;
  ei* ctx = nullptr;
  ei_device* keyboard = nullptr;
  GSource* ei_source = nullptr;
  uint32_t emulation_sequence = 0;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  std::string clipboard_text;
  bool clipboard_owned = false;

  mutable std::mutex mu;
  PortalPath outcome;
  bool keys_ready = false;
  bool clipboard_enabled = false;

  ~Impl() {
    if (keymap) xkb_keymap_unref(keymap);
    if (xkb) xkb_context_unref(xkb);
  }

  // The one place where the path changes. A repeated state with the same reason is dropped, so
  // listeners hear of real changes only. keys_ready follows the state, so a pause stops keystrokes
  // at once. Logging and on_change come after mu is released: clipboard_ready locks mu itself, a
  // listener may ask for keyboard_path, and the mutex is not recursive.
  void settle(PortalPath::State state, std::string reason) {
    PortalPath now;
    {
      std::lock_guard lock(mu);
      if (outcome.state == state && outcome.reason == reason) return;
      outcome = {state, std::move(reason)};
      keys_ready = state == PortalPath::State::Ready;
      now = outcome;
    }
    if (state == PortalPath::State::Ready) {
      log_portal().info("Paste through the desktop portal's remote desktop keyboard%s",
                        clipboard_ready() ? " and clipboard" : "");
    } else if (state == PortalPath::State::Unavailable) {
      log_portal().warning("Paste through the desktop portal unavailable: %s", now.reason);
    }
    if (on_change) on_change(now);
  }

  PortalPath::State keyboard_path_state() const {
    std::lock_guard lock(mu);
    return outcome.state;
  }

  bool clipboard_ready() const {
    // Needs the keyboard too: clipboard_enabled stays set after the session ends or pauses, and
    // keys_ready is what then turns the clipboard off.
    std::lock_guard lock(mu);
    return clipboard_enabled && keys_ready;
  }

  static GVariant* options(const std::string& handle_token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
    return g_variant_builder_end(&b);
  }

  std::string refusal(int code, const std::string& error) const {
    if (code == 1) return "remote desktop was refused in the desktop portal's dialog";
    if (code == -1) return "the desktop portal refused remote desktop (" + error + ")";
    return "the desktop portal could not start remote desktop";
  }

  // Starts the chain, at the first asking and at each later one. Unless the object is closed, an
  // early way out goes through settle, so PortalConsent gets its answer even when no dialog can
  // appear.
  void begin(const PortalOffer& offer) {
    if (closed) return;
    if (!offer.on_bus) return settle(PortalPath::State::Unavailable, offer.bus_problem);
    if (!offer.remote_desktop) return settle(PortalPath::State::Unavailable, "the desktop portal offers no remote desktop");
    // device_types is a bit set: 3, keyboard and pointer, passes, while 2, pointer alone, is
    // refused.
    if (!(offer.device_types & kKeyboardDevice)) {
      return settle(PortalPath::State::Unavailable, "the desktop portal's remote desktop offers no keyboard");
    }
    auto self = shared_from_this();
    const std::string session_token = bus->new_token();
    bus->request(
        kRemoteDesktop, "CreateSession",
        [session_token](const std::string& handle_token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
          g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", &b);
        },
        [self, offer](int code, GVariant* results, const std::string& error) {
          if (self->closed) return;
          const gchar* handle = nullptr;
          if (code != 0) return self->settle(PortalPath::State::Unavailable, self->refusal(code, error));
          if (!results || !g_variant_lookup(results, "session_handle", "&s", &handle)) {
            return self->settle(PortalPath::State::Unavailable, "the desktop portal gave no remote desktop session");
          }
          // The "&s" text is only borrowed from results, so it is copied. The two calls below read
          // session, so it has to be set before them.
          self->session = handle;
          self->watch_session();
          self->select_devices(offer);
        });
  }

  void watch_session() {
    auto weak = weak_from_this();
    subscriptions.push_back(bus->subscribe("org.freedesktop.portal.Session", "Closed", session, [weak](GVariant*) {
      auto self = weak.lock();
      if (!self || self->closed) return;
      self->drop_input();
      self->session.clear();
      // A refusal closes the session too; its reason is the one to keep.
      if (self->keyboard_path_state() == PortalPath::State::Unavailable) return;
      self->settle(PortalPath::State::Unavailable, "the desktop ended the remote desktop session");
    }));
  }

  // Asks for the keyboard alone. The restore token is read from the file at each asking, so what
  // the last Start saved or removed counts; with a token the portal can bring back the earlier
  // approval without a dialog.
  void select_devices(const PortalOffer& offer) {
    auto self = shared_from_this();
    const std::string restore_token = read_token(restore_file);
    const std::string handle = session;
    bus->request(
        kRemoteDesktop, "SelectDevices",
        [handle, restore_token](const std::string& handle_token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
          g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
          g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
          if (!restore_token.empty()) {
            g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore_token.c_str()));
          }
          return g_variant_new("(oa{sv})", handle.c_str(), &b);
        },
        [self, offer](int code, GVariant*, const std::string& error) {
          if (self->closed) return;
          if (code != 0) return self->settle(PortalPath::State::Unavailable, self->refusal(code, error));
          if (offer.clipboard) {
            self->request_clipboard();
          } else {
            self->start_session();
          }
        });
  }

  // The clipboard is asked for before Start, so one consent covers both.
  void request_clipboard() {
    auto self = shared_from_this();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    bus->call(kClipboard, "RequestClipboard", g_variant_new("(oa{sv})", session.c_str(), &b),
              [self](GVariant*, const std::string& error) {
                if (self->closed) return;
                // A refused clipboard does not end the chain. Start goes on for the keyboard, and
                // its reply says whether the clipboard may be used.
                if (!error.empty()) log_portal().warning("The desktop portal's clipboard was not granted: %s", error);
                self->start_session();
              });
  }

  void start_session() {
    auto self = shared_from_this();
    const std::string handle = session;
    const std::string parent = parent_window;
    bus->request(
        kRemoteDesktop, "Start",
        [handle, parent](const std::string& handle_token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
          return g_variant_new("(osa{sv})", handle.c_str(), parent.c_str(), &b);
        },
        [self](int code, GVariant* results, const std::string& error) {
          if (self->closed) return;
          if (code != 0) return self->settle(PortalPath::State::Unavailable, self->refusal(code, error));
          // A lookup that finds nothing leaves the value set here, so a reply without
          // clipboard_enabled counts as no clipboard and one without a token as an empty token.
          guint32 devices = 0;
          gboolean clipboard = FALSE;
          const gchar* token = nullptr;
          g_variant_lookup(results, "devices", "u", &devices);
          g_variant_lookup(results, "clipboard_enabled", "b", &clipboard);
          g_variant_lookup(results, "restore_token", "&s", &token);
          self->keep_token(token ? token : "");
          if (!(devices & kKeyboardDevice)) {
            return self->settle(PortalPath::State::Unavailable, "the desktop granted no keyboard for remote desktop");
          }
          {
            // Stored before the input connection is made, because settle asks clipboard_ready when
            // the path turns Ready.
            std::lock_guard lock(self->mu);
            self->clipboard_enabled = clipboard;
          }
          if (clipboard) self->watch_clipboard();
          self->connect_input();
        });
  }

  void keep_token(const std::string& token) {
    std::error_code ec;
    if (!plausible_token(token)) {
      // Nothing to restore next time: a stale token would only be rejected.
      std::filesystem::remove(restore_file, ec);
      return;
    }
    std::string error;
    // A failed write is only logged and the chain goes on: the running session does not need the
    // file, only a later one does.
    if (!write_file_atomic(restore_file, token + "\n", &error, kPrivateFileMode)) {
      log_portal().warning("The desktop portal's restore token was not kept: %s", error);
    }
  }

  // GIO is called directly because the reply brings a file descriptor, the socket for the
  // keystrokes, which the handler of PortalBus::call has no way to pass on.
  void connect_input() {
    GDBusConnection* conn = bus->connection();
    auto self = shared_from_this();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // The C callback receives one bare pointer, so a strong reference travels on the heap and
    // keeps Impl alive until the reply. The callback copies it out and deletes it first thing,
    // whichever way it then leaves.
    auto* keep = new std::shared_ptr<Impl>(self);
    g_dbus_connection_call_with_unix_fd_list(
        conn, kPortalName, "/org/freedesktop/portal/desktop", kRemoteDesktop, "ConnectToEIS",
        g_variant_new("(oa{sv})", session.c_str(), &b), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::shared_ptr<Impl> self = *static_cast<std::shared_ptr<Impl>*>(data);
          delete static_cast<std::shared_ptr<Impl>*>(data);
          std::string why;
          const int fd = fd_from_reply(source, res, &why);
          if (self->closed) {
            // The descriptor is ours once it arrives, so it would leak if an object closed
            // meanwhile did not close it.
            if (fd >= 0) ::close(fd);
            return;
          }
          if (fd < 0) {
            return self->settle(PortalPath::State::Unavailable, "the desktop portal gave no input connection (" + why + ")");
          }
          self->start_ei(fd);
        },
        keep);
  }

  void start_ei(int fd) {
    ctx = ei_new_sender(nullptr);
    ei_configure_name(ctx, "VESK");
    if (ei_setup_backend_fd(ctx, fd) != 0) {
      ctx = ei_unref(ctx);
      return settle(PortalPath::State::Unavailable, "the desktop's input connection could not be set up");
    }
    ei_source = g_unix_fd_source_new(ei_get_fd(ctx), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    // The watch holds a weak reference, deleted by the destroy function when the source goes.
    // Locking it keeps Impl alive for the whole dispatch, in which a disconnect may drop ctx; the
    // return value then removes the source.
    auto* keep = new std::weak_ptr<Impl>(weak_from_this());
    g_source_set_callback(
        ei_source,
        G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
          if (!self || !self->ctx) return G_SOURCE_REMOVE;
          self->dispatch_ei();
          return self->ctx ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }),
        keep, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    g_source_attach(ei_source, bus->context());
    dispatch_ei();
  }

  // Follows the service's events: a seat appears and its keyboard capability is bound, that brings
  // a device, and the device can type once it is resumed. Only that last step settles Ready; the
  // user's consent alone does not.
  void dispatch_ei() {
    ei_dispatch(ctx);
    while (ctx) {
      ei_event* event = ei_get_event(ctx);
      if (!event) break;
      switch (ei_event_get_type(event)) {
        case EI_EVENT_SEAT_ADDED:
          ei_seat_bind_capabilities(ei_event_get_seat(event), EI_DEVICE_CAP_KEYBOARD, nullptr);
          break;
        case EI_EVENT_DEVICE_ADDED: {
          ei_device* dev = ei_event_get_device(event);
          // The first keyboard is kept and further ones are ignored. The event only lends its
          // device, so a reference of our own is needed to use it after the event is released.
          if (!keyboard && ei_device_has_capability(dev, EI_DEVICE_CAP_KEYBOARD)) {
            keyboard = ei_device_ref(dev);
            load_keymap();
          }
          break;
        }
        case EI_EVENT_DEVICE_RESUMED:
          if (ei_event_get_device(event) == keyboard) {
            // Keys can be sent from here until a pause. Each resume starts a new run with the next
            // number: 1 at first, 2 after a pause.
            ei_device_start_emulating(keyboard, ++emulation_sequence);
            settle(PortalPath::State::Ready, {});
          }
          break;
        case EI_EVENT_DEVICE_PAUSED:
          if (ei_event_get_device(event) == keyboard) {
            // Pending rather than Unavailable, because a resume can follow without a new dialog.
            settle(PortalPath::State::Pending, "the desktop paused the remote desktop keyboard");
          }
          break;
        case EI_EVENT_DEVICE_REMOVED:
          if (ei_event_get_device(event) == keyboard) {
            // ei_device_unref returns null, so this also clears the field, and a keyboard added
            // later can take its place.
            keyboard = ei_device_unref(keyboard);
            settle(PortalPath::State::Unavailable, "the desktop removed the remote desktop keyboard");
          }
          break;
        case EI_EVENT_DISCONNECT:
          // Released before drop_input gives up the context it belongs to. Returning here skips
          // the release at the end of the loop, which would be a second one.
          ei_event_unref(event);
          drop_input();
          settle(PortalPath::State::Unavailable, "the desktop closed the input connection");
          return;
        default:
          break;
      }
      ei_event_unref(event);
    }
  }

  void load_keymap() {
    ei_keymap* km = ei_device_keyboard_get_keymap(keyboard);
    if (!km || ei_keymap_get_type(km) != EI_KEYMAP_TYPE_XKB) return;
    const size_t size = ei_keymap_get_size(km);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ei_keymap_get_fd(km), 0);
    if (map == MAP_FAILED) return;
    if (!xkb) xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (xkb) {
      if (keymap) xkb_keymap_unref(keymap);
      // The map may end in a null byte within its size, which is not part of the text; strnlen
      // stops there and reads no further than size. The compiled keymap does not need the mapping,
      // so it can be unmapped below.
      keymap = xkb_keymap_new_from_buffer(xkb, static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size),
                                          XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (!keymap) log_portal().warning("The remote desktop keyboard's keymap could not be read; using US key codes");
    }
    ::munmap(map, size);
  }

  // The fallback works per key, not only for a missing keymap: a Cyrillic first layout has no v at
  // its base level, so v becomes 47, the key that carries V on a US keyboard.
  int code_for(xkb_keysym_t sym) const {
    const int code = keymap ? keymap_code(keymap, sym) : -1;
    return code >= 0 ? code : evdev_fallback(sym);
  }

  // On the portal thread; returns the failure or an empty text.
  std::string send_chord(const std::string& modifier, const std::string& key) {
    if (!ctx || !keyboard || !keys_ready) {
      std::lock_guard lock(mu);
      return outcome.reason.empty() ? "the remote desktop keyboard is not ready" : outcome.reason;
    }
    std::vector<int> mods;
    size_t at = 0;
    // Splits at each plus sign: "ctrl+shift" gives 4 characters from 0, "ctrl", then "shift" from
    // 5 to the end. An empty modifier or a trailing plus gives an empty part, which is refused as
    // unknown.
    while (at <= modifier.size()) {
      const size_t plus = modifier.find('+', at);
      const std::string part = modifier.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
      xkb_keysym_t sym = XKB_KEY_NoSymbol;
      if (part == "ctrl") sym = XKB_KEY_Control_L;
      if (part == "shift") sym = XKB_KEY_Shift_L;
      if (part == "cmd" || part == "super") sym = XKB_KEY_Super_L;
      if (sym == XKB_KEY_NoSymbol) return "unknown modifier \"" + part + "\" for the paste keystroke";
      mods.push_back(code_for(sym));
      if (plus == std::string::npos) break;
      at = plus + 1;
    }
    // The name is matched without regard to case and then lowered, as keymap_code looks at the
    // unshifted level: "V" and "v" both press the v key without Shift.
    const xkb_keysym_t key_sym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    const int code = key_sym == XKB_KEY_NoSymbol ? -1 : code_for(xkb_keysym_to_lower(key_sym));
    if (code < 0) return "the keyboard map has no key for the paste keystroke";
    // The codes are all checked before the first press, since a failure found halfway would leave
    // modifiers held down.
    for (int m : mods) {
      if (m < 0) return "the keyboard map has no key for the paste keystroke";
    }
    auto tap = [&](int c, bool down) {
      ei_device_keyboard_key(keyboard, static_cast<uint32_t>(c), down);
      ei_device_frame(keyboard, ei_now(ctx));
    };
    // Ctrl+V with the US codes goes out as 29 down, 47 down, 47 up, 29 up. Modifiers come up last
    // and in reverse order, so the key is not seen without them.
    for (int m : mods) tap(m, true);
    tap(code, true);
    tap(code, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) tap(*it, false);
    return {};
  }

  // ---- clipboard ----
  void watch_clipboard() {
    // An empty path subscribes for any object, so both handlers compare the session handle in the
    // parameters and leave other sessions alone.
    auto weak = weak_from_this();
    subscriptions.push_back(bus->subscribe(kClipboard, "SelectionTransfer", "", [weak](GVariant* params) {
      auto self = weak.lock();
      if (!self || self->closed) return;
      const gchar* handle = nullptr;
      const gchar* mime = nullptr;
      guint32 serial = 0;
      g_variant_get(params, "(&o&su)", &handle, &mime, &serial);
      if (self->session == handle) self->transfer(mime, serial);
    }));
    subscriptions.push_back(bus->subscribe(kClipboard, "SelectionOwnerChanged", "", [weak](GVariant* params) {
      auto self = weak.lock();
      if (!self || self->closed) return;
      const gchar* handle = nullptr;
      GVariant* opts = nullptr;
      g_variant_get(params, "(&o@a{sv})", &handle, &opts);
      gboolean owner = FALSE;
      if (self->session == handle && g_variant_lookup(opts, "session_is_owner", "b", &owner) && !owner) {
        // Another program owns the clipboard now: the dictated text is no longer kept here.
        self->clipboard_owned = false;
        self->clipboard_text.clear();
      }
      g_variant_unref(opts);
    }));
  }

  // Answers a program that wants to paste. SetSelection announced only the forms; the text itself
  // leaves here, one request per serial, with the same bytes for each form. A refusal is reported
  // too, so that the request does not stay open.
  void transfer(const std::string& mime, guint32 serial) {
    bool offered = false;
    for (const char* m : kTextMimeTypes) offered = offered || mime == m;
    GDBusConnection* conn = bus->connection();
    const std::string handle = session;
    if (!offered || !clipboard_owned) {
      write_done(serial, false);
      return;
    }
    struct Transfer {
      std::shared_ptr<Impl> self;
      guint32 serial;
      std::string text;
    };
    // Holds its own copy of the text, since the write runs on after this returns and
    // clipboard_text may be replaced or cleared meanwhile. GIO reads straight from that copy, so
    // it is deleted only once the write has finished or no descriptor came.
    auto* t = new Transfer{shared_from_this(), serial, clipboard_text};
    g_dbus_connection_call_with_unix_fd_list(
        conn, kPortalName, "/org/freedesktop/portal/desktop", kClipboard, "SelectionWrite",
        g_variant_new("(ou)", handle.c_str(), serial), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* t = static_cast<Transfer*>(data);
          const int fd = fd_from_reply(source, res, nullptr);
          if (fd < 0) {
            t->self->write_done(t->serial, false);
            delete t;
            return;
          }
          // Written without blocking the portal thread, however slowly the reader reads.
          GOutputStream* out = g_unix_output_stream_new(fd, TRUE);
          g_output_stream_write_all_async(
              out, t->text.data(), t->text.size(), G_PRIORITY_DEFAULT, nullptr,
              [](GObject* stream, GAsyncResult* r, gpointer d) {
                auto* t = static_cast<Transfer*>(d);
                GError* e = nullptr;
                const bool ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), r, nullptr, &e);
                g_clear_error(&e);
                g_output_stream_close(G_OUTPUT_STREAM(stream), nullptr, nullptr);
                g_object_unref(stream);
                t->self->write_done(t->serial, ok);
                delete t;
              },
              t);
        },
        t);
  }

  void write_done(guint32 serial, bool ok) {
    // The session may have ended while the text was being written; there is then nobody to tell.
    if (session.empty()) return;
    bus->call(kClipboard, "SelectionWriteDone", g_variant_new("(oub)", session.c_str(), serial, ok),
              [](GVariant*, const std::string&) {});
  }

  // Offers the text without sending it; transfer hands it out when a program asks. As run_and_wait
  // expects, done gets an empty text on success and otherwise the failure.
  void set_selection(const std::string& text, std::function<void(std::string)> done) {
    if (session.empty() || !clipboard_ready()) return done("the desktop portal's clipboard is not available");
    // Stored before the call, because a request for the text can come as soon as the portal knows
    // of the offer.
    clipboard_text = text;
    clipboard_owned = true;
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    for (const char* m : kTextMimeTypes) g_variant_builder_add(&types, "s", m);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "mime_types", g_variant_builder_end(&types));
    bus->call(kClipboard, "SetSelection", g_variant_new("(oa{sv})", session.c_str(), &b),
              [done](GVariant*, const std::string& error) {
                done(error.empty() ? std::string() : "the desktop portal refused the clipboard (" + error + ")");
              });
  }

  // ---- teardown (portal thread) ----
  void drop_input() {
    // The watch goes first, since it polls the descriptor that belongs to ctx. The fields are
    // cleared, so a second call, such as close() after a disconnect, does nothing.
    if (ei_source) {
      g_source_destroy(ei_source);
      g_source_unref(ei_source);
      ei_source = nullptr;
    }
    if (keyboard) keyboard = ei_device_unref(keyboard);
    if (ctx) ctx = ei_unref(ctx);
  }

  void close() {
    // Set first so that set-up replies still on their way stop at their check. Unsubscribing
    // before the session is closed keeps our own closing from being reported as the desktop's.
    closed = true;
    for (unsigned id : subscriptions) bus->unsubscribe(id);
    subscriptions.clear();
    drop_input();
    bus->close_session(session);
    session.clear();
    clipboard_text.clear();
  }
};

PortalRemoteDesktop::PortalRemoteDesktop(std::shared_ptr<PortalBus> bus, std::filesystem::path restore_file)
    : impl_(std::make_shared<Impl>()) {
  bus_ = std::move(bus);
  impl_->bus = bus_.get();
  impl_->restore_file = std::move(restore_file);
}

// Hands close() to the portal thread, where the session and input objects live, and waits for it
// up to 5 s, while bus_ still keeps the bus alive.
PortalRemoteDesktop::~PortalRemoteDesktop() {
  auto impl = impl_;
  // A stuck portal thread still lets the callbacks see `closed` through their own reference.
  if (!bus_->run_briefly([impl] { impl->close(); })) impl->closed = true;
}

void PortalRemoteDesktop::start(std::function<void(const PortalPath&)> on_change, std::string parent_window) {
  auto impl = impl_;
  bus_->when_probed([impl, on_change = std::move(on_change), parent_window](const PortalOffer& offer) {
    impl->on_change = on_change;
    impl->parent_window = parent_window;
    // Asked again after a refusal or an ended session: pending until the desktop answers anew.
    if (impl->keyboard_path_state() == PortalPath::State::Unavailable) {
      // Without this step a second refusal with the same reason would equal the stored outcome,
      // settle would drop it, and PortalConsent would stay in its Keyboard stage.
      impl->settle(PortalPath::State::Pending, "asking the desktop again");
    }
    impl->begin(offer);
  });
}

bool PortalRemoteDesktop::has_restore_token() const { return !read_token(impl_->restore_file).empty(); }

PortalPath PortalRemoteDesktop::keyboard_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->outcome;
}

bool PortalRemoteDesktop::keyboard_ready() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keys_ready;
}

bool PortalRemoteDesktop::clipboard_ready() const { return impl_->clipboard_ready(); }

// Waits until the portal thread has sent the keys and throws send_chord's text as
// std::runtime_error on failure. It must not be called on the portal thread, which would then wait
// for itself.
void PortalRemoteDesktop::press_chord(const std::string& modifier, const std::string& key) {
  auto impl = impl_;
  impl->bus->run_and_wait([impl, modifier, key](std::function<void(std::string)> done) {
    done(impl->send_chord(modifier, key));
  }, kCallTimeout);
}

// Waits for the portal's reply to SetSelection, not for a program to paste.
void PortalRemoteDesktop::set_clipboard_text(const std::string& text) {
  auto impl = impl_;
  impl->bus->run_and_wait([impl, text](std::function<void(std::string)> done) { impl->set_selection(text, done); },
                          kCallTimeout);
}

std::string PortalRemoteDesktop::method_text() const {
  const PortalPath p = keyboard_path();
  switch (p.state) {
    case PortalPath::State::Ready:
      return clipboard_ready() ? "Desktop portal remote desktop (Ctrl+V, clipboard through the portal)"
                               : "Desktop portal remote desktop (Ctrl+V)";
    case PortalPath::State::Pending:
      return "Desktop portal remote desktop (waiting for the desktop's approval)";
    case PortalPath::State::Unavailable:
      break;
  }
  return "No desktop portal paste: " + p.reason;
}

PortalKeyboard::PortalKeyboard(std::shared_ptr<PortalRemoteDesktop> portal, std::shared_ptr<Keyboard> fallback)
    : portal_(std::move(portal)), fallback_(std::move(fallback)) {}

// The choice is made anew at each call, so a pause switches to the fallback. Without a fallback
// the portal is used even when it is not ready, and press_chord then throws the reason.
void PortalKeyboard::paste_chord(const std::string& modifier, const std::string& key) {
  if (portal_->keyboard_ready() || !fallback_) {
    portal_->press_chord(modifier, key);
    return;
  }
  fallback_->paste_chord(modifier, key);
}

// Gives false when neither way can type, so a caller can leave the pasting to the user.
bool PortalKeyboard::can_type() {
  return portal_->keyboard_ready() || (fallback_ && fallback_->can_type());
}

PortalClipboard::PortalClipboard(std::shared_ptr<PortalRemoteDesktop> portal, std::shared_ptr<Clipboard> fallback)
    : portal_(std::move(portal)), fallback_(std::move(fallback)) {}

// Goes by clipboard_ready, not keyboard_ready, so the text may take the fallback while the
// keystroke takes the portal.
void PortalClipboard::set_text(const std::string& text) {
  if (portal_->clipboard_ready() || !fallback_) {
    portal_->set_clipboard_text(text);
    return;
  }
  fallback_->set_text(text);
}

}  // namespace vesk
