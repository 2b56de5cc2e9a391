/*
 * Binds one global shortcut through the desktop portal and turns its signals into paired pressed
 * and released callbacks. Once the bus is probed, the work runs as a chain on the portal thread:
 * create a session, subscribe to its signals, bind the shortcut, then settle on an outcome. That
 * outcome sits behind a mutex so other threads can read it, while the rest of the state stays on
 * the portal thread. PortalGlobalHotkey wraps this and makes an X11 grab through its fallback when
 * the portal turns out to be unavailable.
 */
#include "platform/portal_shortcut.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/hotkey_combo.h"
#include "core/logging.h"

namespace vesk {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

}  // namespace

// Modifiers come out in the table's order, whatever order the combo was written in: Shift and Ctrl
// with key "d" give "CTRL+SHIFT+d". A combo that does not parse, or has modifiers only, gives an
// empty string, and bind() then sends no preferred trigger.
std::string portal_trigger(const std::string& combo) {
  const auto parsed = parse_hotkey(combo);
  if (!parsed || parsed->key.empty()) return "";
  std::string out;
  for (const auto& [bit, name] : {std::pair{HotkeyCombo::kCtrl, "CTRL"}, std::pair{HotkeyCombo::kAlt, "ALT"},
                                  std::pair{HotkeyCombo::kShift, "SHIFT"}, std::pair{HotkeyCombo::kSuper, "LOGO"}}) {
    if (parsed->modifiers & bit) out += std::string(name) + "+";
  }
  return out + parsed->key;
}

PortalShortcutSpec PortalShortcutSpec::language(const std::string& combo) {
  PortalShortcutSpec spec;
  spec.id = "language";
  spec.description = "Switch the dictation language";
  spec.preferred_trigger = portal_trigger(combo);
  // Shown only until the desktop describes the trigger it really bound; see the reply in bind().
  spec.shown_trigger = parse_hotkey(combo) ? hotkey_label(combo) : std::string("none yet");
  spec.log_name = "Shortcut \"" + spec.description + "\"";
  spec.purpose = "language";
  return spec;
}

// Everything but the mutex-guarded outcome is touched on the portal thread only.
struct PortalShortcut::Impl : std::enable_shared_from_this<PortalShortcut::Impl> {
  PortalBus* bus = nullptr;  // the owner keeps it alive longer than this
  std::function<void()> pressed, released;
  PortalShortcutSpec spec;
  std::function<void(const PortalPath&)> on_change;
  std::string parent_window;
  // Empty while no session exists. The signal handlers compare against it, so signals of other
  // sessions are ignored.
  std::string session;
  unsigned activated_sub = 0, deactivated_sub = 0, closed_sub = 0;
  // True from pressed() until released(), including while a release is waiting; this keeps the two
  // callbacks strictly alternating.
  bool down = false;
  // A key held with the keyboard's repeat on reaches some desktops' shortcuts as a release and
  // a press for every repeat, both with the time of the repeat. So a release waits this long
  // for a press stamped at most kRepeatStampMs after it: then the hold goes on through it. A
  // press stamped later is the user's own, however soon it comes.
  static constexpr guint kRepeatGapMs = 150;
  // With a release stamped 1000, a press stamped 1019 continues the hold, while one stamped 1020
  // ends it and starts a new one.
  static constexpr guint64 kRepeatStampMs = 20;
  // Zero means that no release is waiting.
  guint release_source = 0;  // the release waiting, on the portal thread's context
  guint64 release_stamp = 0;
  // Sessions the desktop ended (a portal restart, a revoked permission), each bound again.
  int ended_sessions = 0;
  // Atomic because the destructor may set it from its own thread when the portal thread does not
  // answer.
  std::atomic<bool> closed{false};

  // Guards `outcome` and `trigger`, which path() and method_text() read from other threads.
  mutable std::mutex mu;
  PortalPath outcome;
  std::string trigger;  // as the desktop describes it

  // Stores the outcome under the lock, then logs and calls `on_change` from a copy with the lock
  // released. The callback may therefore call path() or method_text(), which take the same
  // non-recursive mutex. For Ready, `trigger` must already be set, since it is logged here.
  void settle(PortalPath::State state, std::string reason) {
    PortalPath now;
    {
      std::lock_guard lock(mu);
      outcome = {state, std::move(reason)};
      now = outcome;
    }
    if (state == PortalPath::State::Ready) {
      log_portal().info("%s bound through the desktop portal (%s)", spec.log_name, trigger);
    } else if (state == PortalPath::State::Pending) {
      log_portal().info("%s through the desktop portal: %s", spec.log_name, now.reason);
    } else {
      log_portal().warning("%s through the desktop portal unavailable: %s", spec.log_name, now.reason);
    }
    if (on_change) on_change(now);
  }

  // Runs for the first session and again from watch_session() after the desktop ends one. Each way
  // out either settles or leaves the chain to the next reply.
  void begin(const PortalOffer& offer) {
    if (closed) return;
    if (!offer.on_bus) return settle(PortalPath::State::Unavailable, offer.bus_problem);
    if (!offer.global_shortcuts) {
      return settle(PortalPath::State::Unavailable, "the desktop portal offers no global shortcuts");
    }
    auto self = shared_from_this();
    const std::string session_token = bus->new_token();
    // The reply holds a shared reference, so this object outlives a pending request even if its
    // owner is gone; that is why the reply checks `closed` before anything else.
    bus->request(
        kInterface, "CreateSession",
        [session_token](const std::string& handle_token) {
          GVariantBuilder opts;
          g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
          g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", &opts);
        },
        [self, offer](int code, GVariant* results, const std::string& error) {
          if (self->closed) return;
          if (code != 0) return self->settle(PortalPath::State::Unavailable, self->refusal(code, error, offer));
          const gchar* handle = nullptr;
          if (!results || !g_variant_lookup(results, "session_handle", "&s", &handle)) {
            return self->settle(PortalPath::State::Unavailable, "the desktop portal gave no shortcut session");
          }
          // The handle is borrowed from `results`, so it is copied here. It must be set before
          // listen() and watch_session(), which rely on it, and both subscribe before bind() so
          // that no signal of the bound shortcut is missed.
          self->session = handle;
          self->listen();
          self->watch_session(offer);
          self->bind(offer);
        });
  }

  // Code 1 is the user's refusal and -1 a call that failed with an error text. For -1, a known
  // registration problem is reported in place of that error, as the likelier cause.
  std::string refusal(int code, const std::string& error, const PortalOffer& offer) const {
    if (code == 1) return "the global shortcut was declined in the desktop portal's dialog";
    if (code == -1 && !offer.registration_problem.empty()) {
      return "the desktop portal does not know VESK's desktop entry (" + offer.registration_problem + ")";
    }
    if (code == -1) return "the desktop portal refused the global shortcut (" + error + ")";
    return "the desktop portal could not bind the global shortcut";
  }

  void listen() {
    // Weak, so that the subscriptions do not keep this object alive.
    auto weak = weak_from_this();
    auto handler = [weak](bool press) {
      return [weak, press](GVariant* params) {
        auto self = weak.lock();
        if (!self || self->closed) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        guint64 timestamp = 0;
        GVariant* options = nullptr;
        // The "&" strings are borrowed from `params`, but "@a{sv}" hands over a reference, which
        // has to be released even though the options go unused.
        g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
        if (options) g_variant_unref(options);
        if (self->session != session || self->spec.id != id) return;
        // A press during the wait first stops the timer. If it is a repeat, `down` is still true
        // and nothing is reported; if it is a new press, release_now() reports the old release,
        // clears `down`, and the next test reports the press.
        if (press && self->release_source != 0) {
          self->cancel_release();
          // The key repeats: still the same hold. Otherwise the release was real.
          if (timestamp >= self->release_stamp + kRepeatStampMs) self->release_now();
        }
        if (press && self->release_source == 0 && !self->down) {
          self->down = true;
          // A second release while one is waiting is ignored, so the first one's stamp and timer
          // stand.
          if (self->pressed) self->pressed();
        } else if (!press && self->down && self->release_source == 0) {
          self->release_stamp = timestamp;
          self->release_later();
        }
      };
    };
    activated_sub = bus->subscribe(kInterface, "Activated", "", handler(true));
    deactivated_sub = bus->subscribe(kInterface, "Deactivated", "", handler(false));
  }

  void release_later() {
    // The timer owns this heap copy; the destroy notify deletes it whether the timer fires or is
    // cancelled.
    auto* weak = new std::weak_ptr<Impl>(weak_from_this());
    GSource* source = g_timeout_source_new(kRepeatGapMs);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
          if (self) {
            // Cleared first because the source is removed on return; an old id would make the next
            // press look like one that interrupts a waiting release.
            self->release_source = 0;
            if (!self->closed) self->release_now();
          }
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    // Attaching takes a reference of its own, so the one from creation is dropped right after.
    release_source = g_source_attach(source, bus->context());
    g_source_unref(source);
  }

  // Does nothing unless a hold is under way, so one press never yields two releases.
  void release_now() {
    if (!down) return;
    down = false;
    if (released) released();
  }

  void cancel_release() {
    if (release_source == 0) return;
    // g_source_remove() would search the default context only, so the source is looked up in the
    // bus's own context.
    if (GSource* s = g_main_context_find_source_by_id(bus->context(), release_source)) g_source_destroy(s);
    release_source = 0;
  }

  // The desktop may end the session; a hold under way then ends, and the shortcut is bound
  // again in a new session (a few times at most: a desktop that keeps ending it has said no).
  void watch_session(const PortalOffer& offer) {
    auto weak = weak_from_this();
    closed_sub = bus->subscribe("org.freedesktop.portal.Session", "Closed", session, [weak, offer](GVariant*) {
      auto self = weak.lock();
      if (!self || self->closed) return;
      self->drop_session();
      // A waiting release is not lost: `down` is still true then, so released() is called just
      // below, without the delay.
      self->cancel_release();
      if (self->down) {
        self->down = false;
        if (self->released) self->released();
      }
      constexpr int kRebinds = 3;
      // The count is never reset, even by a successful bind: the first three endings bind again,
      // the fourth settles as unavailable.
      if (++self->ended_sessions > kRebinds) {
        return self->settle(PortalPath::State::Unavailable, "the desktop ended the shortcut session");
      }
      // Pending, not unavailable: the X11 grab behind the portal is not taken for a moment.
      self->settle(PortalPath::State::Pending, "the desktop ended the shortcut session; binding it again");
      self->begin(offer);
    });
  }

  // Clears the ids and the handle together, so a signal still on its way no longer matches a
  // session. It also runs from close() when no session was ever made.
  void drop_session() {
    bus->unsubscribe(activated_sub);
    bus->unsubscribe(deactivated_sub);
    bus->unsubscribe(closed_sub);
    activated_sub = deactivated_sub = closed_sub = 0;
    session.clear();
  }

  void bind(const PortalOffer& offer) {
    auto self = shared_from_this();
    const std::string session_handle = session;
    const std::string parent = parent_window;
    const PortalShortcutSpec asked = spec;
    bus->request(
        kInterface, "BindShortcuts",
        [session_handle, parent, asked](const std::string& handle_token) {
          GVariantBuilder props;
          g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(asked.description.c_str()));
          if (!asked.preferred_trigger.empty()) {
            g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(asked.preferred_trigger.c_str()));
          }
          GVariantBuilder shortcuts;
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          // Adding `props` by pointer consumes the builder, as g_variant_new() does below with
          // `shortcuts` and `opts`, so none of them is cleared by hand.
          g_variant_builder_add(&shortcuts, "(sa{sv})", asked.id.c_str(), &props);
          GVariantBuilder opts;
          g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
          return g_variant_new("(oa(sa{sv})sa{sv})", session_handle.c_str(), &shortcuts, parent.c_str(), &opts);
        },
        [self, offer](int code, GVariant* results, const std::string& error) {
          if (self->closed) return;
          if (code != 0) return self->settle(PortalPath::State::Unavailable, self->refusal(code, error, offer));
          std::string trigger = self->spec.shown_trigger;
          // Null when the reply has no list of this type. That still counts as bound, under the
          // shown trigger; only a list without our id counts as a refusal.
          GVariant* bound = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
          bool found = false;
          if (bound) {
            GVariantIter it;
            g_variant_iter_init(&it, bound);
            const gchar* id = nullptr;
            GVariant* props = nullptr;
            // Each round gets its own reference to `props`, so the loop runs to the end and
            // releases each one instead of stopping at the match.
            while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
              if (self->spec.id == id) {
                found = true;
                const gchar* description = nullptr;
                if (g_variant_lookup(props, "trigger_description", "&s", &description) && description && *description) {
                  trigger = description;
                }
              }
              g_variant_unref(props);
            }
            g_variant_unref(bound);
          }
          if (bound && !found) {
            return self->settle(PortalPath::State::Unavailable,
                                "the desktop did not bind the " + self->spec.purpose + " shortcut");
          }
          {
            // Must come before settle(), which logs the trigger; the lock is for method_text() on
            // other threads.
            std::lock_guard lock(self->mu);
            self->trigger = trigger;
          }
          self->settle(PortalPath::State::Ready, {});
        });
  }

  // Ends the session; on the portal thread.
  void close() {
    // Set first, so that callbacks arriving later return at once. A hold still under way gets no
    // released() call.
    closed = true;
    cancel_release();
    // Copied because drop_session() clears the handle that close_session() needs.
    const std::string ending = session;
    drop_session();
    bus->close_session(ending);
  }
};

PortalShortcut::PortalShortcut(std::shared_ptr<PortalBus> bus, std::function<void()> pressed,
                               std::function<void()> released, PortalShortcutSpec spec)
    : impl_(std::make_shared<Impl>()) {
  impl_->spec = std::move(spec);
  bus_ = std::move(bus);
  impl_->bus = bus_.get();
  impl_->pressed = std::move(pressed);
  impl_->released = std::move(released);
}

PortalShortcut::~PortalShortcut() {
  auto impl = impl_;
  // A stuck portal thread still lets the callbacks see `closed` through their own reference.
  if (!bus_->run_briefly([impl] { impl->close(); })) impl->closed = true;
}

void PortalShortcut::start(std::function<void(const PortalPath&)> on_change, std::string parent_window) {
  auto impl = impl_;
  // The fields are filled in on the portal thread before begin(), so they need no lock and even an
  // immediate failure reaches `on_change`.
  bus_->when_probed([impl, on_change = std::move(on_change), parent_window](const PortalOffer& offer) {
    impl->on_change = on_change;
    impl->parent_window = parent_window;
    impl->begin(offer);
  });
}

PortalPath PortalShortcut::path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->outcome;
}

std::string PortalShortcut::method_text() const {
  std::lock_guard lock(impl_->mu);
  switch (impl_->outcome.state) {
    case PortalPath::State::Ready:
      return "Desktop portal global shortcut (" + impl_->trigger + ")";
    case PortalPath::State::Pending:
      return "Desktop portal global shortcut (waiting for the desktop's approval)";
    case PortalPath::State::Unavailable:
      break;
  }
  return "No desktop portal global shortcut: " + impl_->outcome.reason;
}

PortalGlobalHotkey::PortalGlobalHotkey(std::shared_ptr<PortalBus> bus, std::string combo, HotkeyEvents events,
                                       Fallback fallback, PortalShortcutSpec spec)
    : bus_(std::move(bus)),
      events_(std::move(events)),
      fallback_(std::move(fallback)),
      spec_(std::move(spec)),
      combo_(std::move(combo)) {}

// The object must be owned by a shared_ptr: weak_from_this() would otherwise be empty and
// portal_changed() would never run. The weak reference also avoids a cycle, since this object owns
// the shortcut that holds the callback.
void PortalGlobalHotkey::start(std::function<void(const PortalPath&)> on_change, std::string parent_window) {
  auto shortcut = std::make_shared<PortalShortcut>(bus_, events_.pressed, events_.released, spec_);
  {
    std::lock_guard lock(mu_);
    shortcut_ = shortcut;
  }
  std::weak_ptr<PortalGlobalHotkey> self = weak_from_this();
  shortcut->start(
      [self, on_change](const PortalPath& path) {
        // Runs before the caller's `on_change`, so the fallback has been tried by the time the
        // caller looks at method_text().
        if (auto me = self.lock()) me->portal_changed(path);
        if (on_change) on_change(path);
      },
      std::move(parent_window));
}

PortalPath PortalGlobalHotkey::portal_path() const {
  std::lock_guard lock(mu_);
  return shortcut_ ? shortcut_->path() : PortalPath{};
}

// Only Unavailable leads to the grab, and an existing one is kept. The fallback runs without `mu_`
// held, on a copy of the combo, and gets the same events as the portal shortcut. Its failure is
// logged and kept for method_text() instead of being thrown into the portal thread.
void PortalGlobalHotkey::portal_changed(const PortalPath& path) {
  if (path.state != PortalPath::State::Unavailable || !fallback_) return;
  std::string combo;
  {
    std::lock_guard lock(mu_);
    if (x11_) return;
    combo = combo_;
  }
  try {
    auto x11 = fallback_(combo, events_);
    std::lock_guard lock(mu_);
    x11_ = std::move(x11);
  } catch (const std::exception& e) {
    log_api().warning("Global hotkey unavailable: %s", e.what());
    std::lock_guard lock(mu_);
    x11_failure_ = e.what();
  }
}

// Works only through the X11 grab and throws without one. `combo_` changes after the grab accepted
// the new combo, so a throwing rebind leaves the old value.
void PortalGlobalHotkey::rebind(const std::string& combo) {
  std::shared_ptr<GlobalHotkey> x11;
  {
    std::lock_guard lock(mu_);
    x11 = x11_;
  }
  if (!x11) {
    throw std::runtime_error("on this desktop the shortcut belongs to the desktop: change it in its keyboard settings");
  }
  x11->rebind(combo);
  std::lock_guard lock(mu_);
  combo_ = combo;
}

void PortalGlobalHotkey::grab_escape(bool on) {
  std::shared_ptr<GlobalHotkey> x11;
  {
    std::lock_guard lock(mu_);
    x11 = x11_;
  }
  // The portal has no key grab: there the pill's cancel button and `vesk --cancel` serve.
  if (x11) x11->grab_escape(on);
}

// Takes the shortcut's mutex while holding `mu_`. The reverse order would risk a deadlock, which
// is why settle() lets go of its lock before portal_changed() can run.
std::string PortalGlobalHotkey::method_text() const {
  std::lock_guard lock(mu_);
  std::string text = shortcut_ ? shortcut_->method_text() : std::string("Desktop portal global shortcut (not asked yet)");
  if (x11_) text += "; X11 key grab for X11 (XWayland) windows";
  if (!x11_failure_.empty()) text += "; no X11 key grab either: " + x11_failure_;
  return text;
}

}  // namespace vesk
