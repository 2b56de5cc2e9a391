/*
 * Sets the clipboard and types a paste keystroke through a Wayland compositor, using its
 * data-control and virtual-keyboard protocols. connect() opens the connection, learns what is
 * offered and starts one thread. The keyboard and clipboard facades share that connection and hand
 * their work to the thread through run(), which waits for the result. Between pieces of work the
 * thread handles the compositor's events, among them requests for the clipboard text, which can
 * come long after the text was set. For a paste, the text has to be set before the keystroke is
 * sent.
 */
#include "platform/wayland_paste.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/threads.h"
#include "ext-data-control-v1-client.h"
#include "virtual-keyboard-unstable-v1-client.h"

namespace vesk {

namespace {

// The message in run() spells out the 5 seconds, so the two change together.
constexpr auto kAnswerTimeout = std::chrono::seconds(5);

// The formats a text is offered in: what GTK, Qt, Electron and X11 programs through
// XWayland ask for.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

// Only differences between these values mean something: the clock has an arbitrary start, and 32
// bits wrap after about 49.7 days. A reading of 2 s and 345678901 ns gives 2345.
uint32_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Writes the whole text into a reader's pipe and closes it, off the connection's thread so
// that a slow reader never holds up the keyboard or the next clipboard change.
void serve_text(int fd, std::shared_ptr<const std::string> text) {
  // The thread holds its own copy of the shared pointer, so the text stays alive if the clipboard
  // changes while a reader is still taking it.
  start_thread("clipboard-send", [fd, text] {
    // A reader that goes away early must not end the program.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The mask covers this thread alone. With SIGPIPE blocked, write() fails with EPIPE, and the
    // loop below ends with a warning.
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    const int flags = ::fcntl(fd, F_GETFL);
    // On a non-blocking pipe a full buffer would give EAGAIN, which the loop would take for a
    // reader that stopped.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size_t done = 0;
    while (done < text->size()) {
      const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log_api().warning("A program stopped reading the clipboard text (%s)", std::strerror(errno));
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

}  // namespace

// The connection and its thread. Every Wayland object is touched on that thread only.
class WaylandConnection {
 public:
  explicit WaylandConnection(const std::string& name);
  ~WaylandConnection();

  WaylandOffer offer;

  // Runs `work` on the connection's thread and returns when it has run; rethrows its failure.
  void run(std::function<void()> work);

  // ---- on the connection's thread ----------------------------------------------------
  void create_keyboard();
  void press(const std::string& modifier, const std::string& key);
  void set_selection(const std::string& text);

 private:
  // What the listeners need to serve one clipboard text. Its address is their data pointer, so
  // sources_ holds it by unique_ptr and it does not move when the map changes. A replaced source
  // stays until its cancelled event, so several can exist at once.
  struct Source {
    WaylandConnection* conn;
    ext_data_control_source_v1* proxy;
    std::shared_ptr<const std::string> text;
  };

  static void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version);
  static void on_global_remove(void*, wl_registry*, uint32_t) {}
  static void on_send(void* data, ext_data_control_source_v1*, const char* mime, int32_t fd);
  static void on_cancelled(void* data, ext_data_control_source_v1*);
  static void on_data_offer(void*, ext_data_control_device_v1*, ext_data_control_offer_v1*) {}
  static void on_selection(void* data, ext_data_control_device_v1*, ext_data_control_offer_v1* offer);
  static void on_finished(void* data, ext_data_control_device_v1*);

  void loop();
  void check_connection() const;
  void roundtrip() const;
  uint32_t modifier_mask(const std::string& modifier) const;
  uint32_t keycode_for(const std::string& key) const;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  ext_data_control_manager_v1* data_control_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  ext_data_control_device_v1* device_ = nullptr;
  std::map<ext_data_control_source_v1*, std::unique_ptr<Source>> sources_;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;

  int wake_ = -1;
  std::thread thread_;
  // Guards work_ and stop_. lost_ needs no lock, as the connection's thread alone uses it.
  std::mutex mu_;
  std::deque<std::packaged_task<void()>> work_;
  bool stop_ = false;
  bool lost_ = false;
};

// The round trip comes before the thread exists, so on_global runs on the constructing thread. The
// compositor announces its globals before it answers the trip, which is why offer can be filled
// right after it. With an empty name libwayland falls back to WAYLAND_DISPLAY.
WaylandConnection::WaylandConnection(const std::string& name) {
  display_ = wl_display_connect(name.empty() ? nullptr : name.c_str());
  if (!display_) throw std::runtime_error("cannot connect to the Wayland compositor");
  static const wl_registry_listener registry_listener{on_global, on_global_remove};
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &registry_listener, this);
  if (wl_display_roundtrip(display_) < 0) {
    wl_display_disconnect(display_);
    throw std::runtime_error("the Wayland compositor did not list its interfaces");
  }
  offer.seat = seat_ != nullptr;
  offer.virtual_keyboard = keyboard_manager_ != nullptr;
  offer.data_control = data_control_ != nullptr;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
}

// Joins the thread first, so that nothing else touches the objects destroyed here: sources, device
// and keyboard before their managers, and the display after them. Work still queued is dropped.
// This must not run on the connection's own thread, which cannot join itself.
WaylandConnection::~WaylandConnection() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  thread_.join();
  for (auto& [proxy, source] : sources_) ext_data_control_source_v1_destroy(proxy);
  if (device_) ext_data_control_device_v1_destroy(device_);
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
  if (data_control_) ext_data_control_manager_v1_destroy(data_control_);
  if (keyboard_manager_) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager_);
  if (seat_) wl_seat_destroy(seat_);
  wl_registry_destroy(registry_);
  wl_display_flush(display_);
  wl_display_disconnect(display_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (xkb_) xkb_context_unref(xkb_);
  ::close(wake_);
}

void WaylandConnection::on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                  uint32_t version) {
  auto* self = static_cast<WaylandConnection*>(data);
  const std::string iface = interface;
  // The first seat is the user's; one keyboard and one clipboard are enough.
  if (iface == wl_seat_interface.name && !self->seat_) {
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name) {
    self->keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (iface == ext_data_control_manager_v1_interface.name) {
    self->data_control_ = static_cast<ext_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
  }
  (void)version;
}

// Waits for the compositor's socket and wake_ at once, dispatches events, then runs queued work.
// After the connection is lost it goes on for the queue alone, so that callers of run() get the
// error from check_connection() at once and not a timeout.
void WaylandConnection::loop() {
  const int fd = wl_display_get_fd(display_);
  for (;;) {
    bool reading = false;
    if (!lost_) {
      // Preparing a read is refused while events already read wait in the queue. Dispatching them
      // first keeps poll() from sleeping on events that are already in memory.
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) break;
      }
      reading = wl_display_get_error(display_) == 0;
      if (!reading) {
        wl_display_cancel_read(display_);
        lost_ = true;
      } else {
        wl_display_flush(display_);
      }
    }
    // poll() ignores a negative descriptor, which leaves the socket out after a loss. revents
    // start at 0, so a poll() interrupted by a signal looks as if nothing had happened.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {reading ? fd : -1, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (reading) {
      if (r > 0 && (fds[1].revents & POLLIN)) {
        if (wl_display_read_events(display_) < 0) lost_ = true;
      } else {
        // A prepared read must end in a read or a cancel. This is the usual way out when only
        // wake_ fired.
        wl_display_cancel_read(display_);
        if (fds[1].revents & (POLLERR | POLLHUP)) lost_ = true;
      }
      if (!lost_ && wl_display_dispatch_pending(display_) < 0) lost_ = true;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // Resets the counter so that poll() blocks again. It comes before the queue is taken: work
      // pushed after that makes its own write and wakes the next round.
      [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
    }
    std::deque<std::packaged_task<void()>> work;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      // The tasks then run without the lock, so other threads can queue more while one waits for
      // the compositor.
      work.swap(work_);
    }
    for (auto& task : work) task();
  }
}

// On the connection's own thread this would wait for itself until the timeout. After a timeout the
// work stays queued or running and may still take effect, so it must not refer to the caller's
// locals. The packaged_task keeps an exception for done.get(), so a failure does not end the
// thread.
void WaylandConnection::run(std::function<void()> work) {
  std::packaged_task<void()> task([this, work = std::move(work)] {
    check_connection();
    work();
  });
  std::future<void> done = task.get_future();
  {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  if (done.wait_for(kAnswerTimeout) != std::future_status::ready) {
    throw std::runtime_error("the Wayland compositor did not answer within 5 seconds");
  }
  done.get();
}

void WaylandConnection::check_connection() const {
  if (lost_ || wl_display_get_error(display_) != 0) {
    throw std::runtime_error("the connection to the Wayland compositor was lost");
  }
}

// Returns once the compositor has handled the requests sent so far, so a protocol error shows up
// here. Events are dispatched meanwhile: on_send and on_cancelled can run inside this call and
// change sources_.
void WaylandConnection::roundtrip() const {
  if (wl_display_roundtrip(display_) < 0) check_connection();
  check_connection();
}

// ---- the virtual keyboard -------------------------------------------------------------

void WaylandConnection::create_keyboard() {
  if (keyboard_) return;
  if (!keyboard_manager_ || !seat_) throw std::runtime_error("the compositor offers no virtual keyboard");
  if (!xkb_) xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!xkb_) throw std::runtime_error("cannot create a keyboard context");
  // The default names follow XKB_DEFAULT_LAYOUT and friends, else the "us" layout.
  if (!keymap_) keymap_ = xkb_keymap_new_from_names(xkb_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap_) throw std::runtime_error("cannot compile a keyboard map");
  char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) throw std::runtime_error("cannot write the keyboard map");
  // The terminating zero is part of the map that the compositor reads, so the size counts it.
  const size_t size = std::strlen(text) + 1;
  const int fd = ::memfd_create("vesk-keymap", MFD_CLOEXEC);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < size;) {
    const ssize_t n = ::write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  std::free(text);
  if (!written) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot hand the keyboard map to the compositor");
  }
  // Set only once the map is written, so a failure above leaves keyboard_ null and the next call
  // tries again. The map goes out before any key, as the protocol refuses keys without one.
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  ::close(fd);  // the request carries its own copy
  roundtrip();
}

// Turns names joined by "+" into a mask of the map's modifier bits. In "ctrl+shift" the first part
// ends at position 4 and the next starts at 5; with Control at index 2 and Shift at 0 the mask is
// 4 | 1 = 5. Names must be in lower case. Empty parts are skipped, so an empty string gives 0.
uint32_t WaylandConnection::modifier_mask(const std::string& modifier) const {
  static const std::map<std::string, const char*> kNames = {
      {"ctrl", XKB_MOD_NAME_CTRL},  {"control", XKB_MOD_NAME_CTRL}, {"shift", XKB_MOD_NAME_SHIFT},
      {"alt", XKB_MOD_NAME_ALT},    {"cmd", XKB_MOD_NAME_LOGO},     {"super", XKB_MOD_NAME_LOGO}};
  uint32_t mask = 0;
  size_t from = 0;
  while (from <= modifier.size()) {
    const size_t plus = modifier.find('+', from);
    const std::string part = modifier.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
    if (!part.empty()) {
      auto it = kNames.find(part);
      if (it == kNames.end()) throw std::runtime_error("unknown modifier \"" + part + "\" in the paste keystroke");
      const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, it->second);
      if (index == XKB_MOD_INVALID) throw std::runtime_error("the keyboard map has no " + part + " modifier");
      mask |= 1u << index;
    }
    if (plus == std::string::npos) break;
    from = plus + 1;
  }
  return mask;
}

// The exact name is tried first because case tells symbols apart, as with v and V. The second try
// lets "return" find Return.
uint32_t WaylandConnection::keycode_for(const std::string& key) const {
  xkb_keysym_t sym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
  if (sym == XKB_KEY_NoSymbol) throw std::runtime_error("unknown key \"" + key + "\" in the paste keystroke");
  // The key that gives the symbol without Shift, on the first layout.
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= xkb_keymap_max_keycode(keymap_); ++code) {
    const xkb_keysym_t* syms = nullptr;
    // Looks at level 0 alone, so a symbol that needs Shift is not found: on the "us" layout "v"
    // has a key, but "V" ends in the error below.
    const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, 0, &syms);
    for (int i = 0; i < n; ++i) {
      if (syms[i] == sym) return code;
    }
  }
  throw std::runtime_error("the keyboard map has no key for \"" + key + "\"");
}

// Names are resolved before the key events, so a bad one throws with nothing typed. With evdev
// keycodes "v" is 55 and goes out as 47. The modifiers are set as a state and cleared at the end,
// or they would stay on for what follows.
void WaylandConnection::press(const std::string& modifier, const std::string& key) {
  create_keyboard();
  const uint32_t mods = modifier_mask(modifier);
  // Wayland key codes are the evdev codes, 8 below the XKB ones.
  const uint32_t code = keycode_for(key) - 8;
  zwp_virtual_keyboard_v1_modifiers(keyboard_, mods, 0, 0, 0);
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
  roundtrip();
}

// ---- the data-control clipboard -------------------------------------------------------

void WaylandConnection::set_selection(const std::string& text) {
  if (!data_control_ || !seat_) throw std::runtime_error("the compositor offers no data-control clipboard");
  if (!device_) {
    // The last entry is for the primary selection, whose offers are dropped in the same way.
    static const ext_data_control_device_v1_listener device_listener{on_data_offer, on_selection, on_finished,
                                                                     on_selection};
    device_ = ext_data_control_manager_v1_get_data_device(data_control_, seat_);
    ext_data_control_device_v1_add_listener(device_, &device_listener, this);
  }
  static const ext_data_control_source_v1_listener source_listener{on_send, on_cancelled};
  auto source = std::make_unique<Source>();
  source->conn = this;
  source->text = std::make_shared<const std::string>(text);
  source->proxy = ext_data_control_manager_v1_create_data_source(data_control_);
  for (const char* type : kTextTypes) ext_data_control_source_v1_offer(source->proxy, type);
  ext_data_control_source_v1_add_listener(source->proxy, &source_listener, source.get());
  ext_data_control_device_v1_set_selection(device_, source->proxy);
  // Stored before the round trip, during which the compositor may already ask for the text or
  // cancel this source.
  sources_[source->proxy] = std::move(source);
  // The previous source is cancelled by the compositor and let go then. Once the round trip
  // is back, the selection is in place for the paste keystroke that follows.
  roundtrip();
}

// The descriptor is ours to close. serve_text() does so after writing; for a type that was not
// offered it is closed here, and the reader sees the end of the data.
void WaylandConnection::on_send(void* data, ext_data_control_source_v1*, const char* mime, int32_t fd) {
  auto* source = static_cast<Source*>(data);
  for (const char* type : kTextTypes) {
    if (std::strcmp(type, mime) == 0) {
      serve_text(fd, source->text);
      return;
    }
  }
  ::close(fd);
}

// Comes when another program or a newer text takes the clipboard. The connection is copied out
// first, because the erase frees the Source it is read from.
void WaylandConnection::on_cancelled(void* data, ext_data_control_source_v1* proxy) {
  auto* source = static_cast<Source*>(data);
  WaylandConnection* self = source->conn;
  ext_data_control_source_v1_destroy(proxy);
  self->sources_.erase(proxy);  // frees `source`
}

// The offer is null when the clipboard is empty. Otherwise its proxy is ours, and without the
// destroy they would pile up with clipboard changes.
void WaylandConnection::on_selection(void*, ext_data_control_device_v1*, ext_data_control_offer_v1* offer) {
  // Other programs' offers are not read.
  if (offer) ext_data_control_offer_v1_destroy(offer);
}

// With device_ null, the next set_selection() asks for a new device and the destructor does not
// destroy this one again.
void WaylandConnection::on_finished(void* data, ext_data_control_device_v1* device) {
  auto* self = static_cast<WaylandConnection*>(data);
  ext_data_control_device_v1_destroy(device);
  if (self->device_ == device) self->device_ = nullptr;
}

// ---- the facades ----------------------------------------------------------------------

namespace {

class VirtualKeyboard : public Keyboard {
 public:
  explicit VirtualKeyboard(std::shared_ptr<WaylandConnection> conn) : conn_(std::move(conn)) {}
  void paste_chord(const std::string& modifier, const std::string& key) override {
    // The work keeps its own copies: it may still run after a caller that gave up waiting.
    WaylandConnection* conn = conn_.get();
    // The work gets a raw pointer: if it held the last shared one, the connection would be
    // destroyed on its own thread and try to join itself.
    conn_->run([conn, modifier, key] { conn->press(modifier, key); });
  }

 private:
  std::shared_ptr<WaylandConnection> conn_;
};

// The text is served from this process, so holding the connection also keeps the clipboard's
// content available to other programs.
class DataControlClipboard : public Clipboard {
 public:
  explicit DataControlClipboard(std::shared_ptr<WaylandConnection> conn) : conn_(std::move(conn)) {}
  void set_text(const std::string& text) override {
    WaylandConnection* conn = conn_.get();
    conn_->run([conn, text] { conn->set_selection(text); });
  }

 private:
  std::shared_ptr<WaylandConnection> conn_;
};

}  // namespace

// Throws when the connection cannot be made. A missing interface is no error here; it shows later
// as a null keyboard() or clipboard().
std::shared_ptr<WaylandPaste> WaylandPaste::connect(const std::string& display) {
  std::shared_ptr<WaylandPaste> paste(new WaylandPaste());
  paste->conn_ = std::make_shared<WaylandConnection>(display);
  paste->offer_ = paste->conn_->offer;
  return paste;
}

WaylandPaste::~WaylandPaste() = default;

std::shared_ptr<Keyboard> WaylandPaste::keyboard() {
  if (!offer_.virtual_keyboard || !offer_.seat) return nullptr;
  // Creating the keyboard now brings out a keymap or protocol failure here and not at the first
  // paste.
  conn_->run([this] { conn_->create_keyboard(); });
  return std::make_shared<VirtualKeyboard>(conn_);
}

std::shared_ptr<Clipboard> WaylandPaste::clipboard() {
  if (!offer_.data_control || !offer_.seat) return nullptr;
  return std::make_shared<DataControlClipboard>(conn_);
}

}  // namespace vesk
