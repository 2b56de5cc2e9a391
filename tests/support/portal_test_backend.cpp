// A desktop-portal backend for tests: it stands where a desktop's consent dialogs would,
// grants what it is asked (unless told to refuse), and records what it sees. It serves the
// backend interfaces GlobalShortcuts, RemoteDesktop and Clipboard to the real
// xdg-desktop-portal, runs a libeis receiver for the remote desktop's input connection, and
// answers the tests on a small interface of its own (org.vesk.test.Backend at /org/vesk/test).
//
//   portal_test_backend --name BUSNAME [--without-global-shortcuts] [--refuse-remote-desktop]
//                       [--keymap LAYOUT[:VARIANT]]
#include <gio/gio.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <libeis.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Calls reach both exported objects through desktop_call, which picks a handler by interface name.
// The handlers keep their state in the one global B: sessions by object path, pending clipboard
// transfers by serial, and logs that the test interface reads back. A remote session goes through
// CreateSession, SelectDevices, Start and then ConnectToEIS, after which its key events arrive in
// on_eis rather than over D-Bus. D-Bus calls and input events share the main loop's thread, so B
// needs no lock; the clipboard threads touch only their own Transfer.
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kTestPath = "/org/vesk/test";

// GDBus checks incoming calls against this XML before a handler runs: an unknown method or a wrong
// argument signature is refused there. That is why the handlers unpack arguments without checking
// types, and why a change to an argument here needs the same change in the matching g_variant_get
// format.
const char* const kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="ConnectToEIS">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Clipboard">
    <method name="RequestClipboard"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="SetSelection"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="SelectionWrite">
      <arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="h" direction="out"/>
    </method>
    <method name="SelectionWriteDone">
      <arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="in"/>
    </method>
    <method name="SelectionRead">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
    <signal name="SelectionOwnerChanged"><arg type="o"/><arg type="a{sv}"/></signal>
    <signal name="SelectionTransfer"><arg type="o"/><arg type="s"/><arg type="u"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.vesk.test.Backend">
    <method name="Activate"><arg type="s" direction="in"/></method>
    <method name="Deactivate"><arg type="s" direction="in"/></method>
    <method name="Repeat"><arg type="s" direction="in"/></method>
    <method name="EndSessions"><arg type="s" direction="in"/></method>
    <method name="Keys"><arg type="as" direction="out"/></method>
    <method name="Consents"><arg type="u" direction="out"/></method>
    <method name="Requests"><arg type="as" direction="out"/></method>
    <method name="Shortcuts"><arg type="a(sss)" direction="out"/></method>
    <method name="ReadClipboard"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
  </interface>
</node>)XML";

// One portal session, of either kind. The kind decides which of the fields below are used, and
// find() compares it so that a handler gets only sessions of its own kind.
struct Session {
  std::string kind;  // "shortcuts" or "remote"
  std::string app_id;
  // The GDBus id of the exported Session object, needed to unregister it when the session ends.
  unsigned registration = 0;
  // shortcuts
  std::vector<std::string> bound;
  // remote desktop
  uint32_t types = 0;
  // Copied from SelectDevices. Any value but 0 makes Start hand back restore data.
  uint32_t persist_mode = 0;
  // Set when SelectDevices brought restore data this backend recognizes. Start then skips the
  // consent, and with it the refusal.
  bool restored = false;
  // Start reports this as clipboard_enabled, so RequestClipboard has to come before Start to show
  // in that reply.
  bool clipboard_requested = false;
  bool started = false;
  bool has_selection = false;
};

// One clipboard read in progress, from the test's ReadClipboard until the owner's
// SelectionWriteDone. The collect thread fills text, which may be read only after the thread is
// joined.
struct Transfer {
  GDBusMethodInvocation* reader = nullptr;  // the test's ReadClipboard call
  // Stays -1 until SelectionWrite creates the pipe, so finish_transfer can tell whether there is
  // anything to close.
  int read_fd = -1;
  std::thread collect;
  std::string text;
};

struct Backend {
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  bool global_shortcuts = true;
  bool refuse_remote_desktop = false;
  std::string keymap_layout, keymap_variant;

  // Keyed by the session's object path. A std::map leaves its elements in place when others are
  // added or removed, so a Session pointer from find() holds until that session itself is erased.
  std::map<std::string, Session> sessions;
  // Outlives the sessions: an application that binds again in a new session is not counted as
  // asked a second time.
  std::set<std::string> approved_shortcut_apps;
  std::vector<std::tuple<std::string, std::string, std::string>> shortcuts;  // app id, id, trigger
  // Counts the dialogs a user would have seen: the first BindShortcuts of an application, and a
  // Start without restore data, even if it is then refused.
  unsigned consents = 0;
  std::vector<std::string> requests;  // "BindShortcuts PARENT", "Start PARENT", in order
  // Empty when no session owns the selection. Close and end_sessions clear it if the owner goes,
  // so ReadClipboard fails at once instead of asking a session that is gone.
  std::string selection_session;  // the session whose selection the clipboard holds
  uint32_t next_serial = 1;
  // Held by pointer so that a Transfer keeps its address while its collect thread uses it, even
  // when finish_transfer moves the pointer out of the map.
  std::map<uint32_t, std::unique_ptr<Transfer>> transfers;

  eis* receiver = nullptr;
  // What on_eis saw, in order of arrival, for instance "30 down", "frame", "30 up", "frame". It is
  // not emptied between tests' calls to Keys.
  std::vector<std::string> keys;
};

Backend B;

// The result belongs to B.info, which must be loaded first and is kept for the life of the
// process.
GDBusInterfaceInfo* iface(const char* name) { return g_dbus_node_info_lookup_interface(B.info, name); }

// An array without children has nothing to infer its type from, so the element type is given. The
// result is a floating reference that the message it is put into takes over.
GVariant* empty_vardict() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// Answers in the form the portal's request methods share: a response code and a dictionary. The
// codes used here are 0 for granted, 1 for refused by the user and 2 for any other failure. Null
// results become an empty dictionary. The reply uses up inv, so a handler must return after it.
void reply_response(GDBusMethodInvocation* inv, uint32_t code, GVariant* results) {
  g_dbus_method_invocation_return_value(inv, g_variant_new("(u@a{sv})", code, results ? results : empty_vardict()));
}

// ---- libeis receiver ------------------------------------------------------------------

int keymap_fd(size_t* size) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{};
  names.layout = B.keymap_layout.c_str();
  names.variant = B.keymap_variant.c_str();
  xkb_keymap* km = ctx ? xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  int fd = -1;
  if (km) {
    char* text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    *size = std::strlen(text) + 1;
    // The keymap has to travel to the input client as a descriptor, and a memory file gives one
    // without leaving anything on disk.
    fd = memfd_create("vesktest-keymap", MFD_CLOEXEC);
    // A short write counts as failure too, as the client would otherwise get a truncated keymap.
    if (fd >= 0 && write(fd, text, *size) != static_cast<ssize_t>(*size)) {
      close(fd);
      fd = -1;
    }
    // xkbcommon allocates this string with malloc and leaves freeing it to the caller.
    free(text);
    xkb_keymap_unref(km);
  }
  if (ctx) xkb_context_unref(ctx);
  if (fd < 0) std::fprintf(stderr, "portal_test_backend: cannot build the keymap %s\n", B.keymap_layout.c_str());
  return fd;
}

// Runs when the receiver's descriptor is readable. One dispatch can queue several events, so the
// loop takes them all; an event left in the queue would wait until more input made the descriptor
// readable again.
gboolean on_eis(gint, GIOCondition, gpointer) {
  eis_dispatch(B.receiver);
  while (eis_event* ev = eis_get_event(B.receiver)) {
    switch (eis_event_get_type(ev)) {
      case EIS_EVENT_CLIENT_CONNECT: {
        eis_client* client = eis_event_get_client(ev);
        // Accepts the client. Only after this can it be offered a seat, and the seat offers a
        // keyboard and nothing else.
        eis_client_connect(client);
        eis_seat* seat = eis_client_new_seat(client, "vesktest seat");
        eis_seat_configure_capability(seat, EIS_DEVICE_CAP_KEYBOARD);
        eis_seat_add(seat);
        eis_seat_unref(seat);
        break;
      }
      case EIS_EVENT_SEAT_BIND:
        // The client has chosen what it wants from the seat. The device is created only now, and
        // only if the choice includes the keyboard.
        if (eis_event_seat_has_capability(ev, EIS_DEVICE_CAP_KEYBOARD)) {
          eis_device* dev = eis_seat_new_device(eis_event_get_seat(ev));
          eis_device_configure_name(dev, "vesktest keyboard");
          eis_device_configure_capability(dev, EIS_DEVICE_CAP_KEYBOARD);
          // Without --keymap the device carries no keymap at all. With one, it must be attached
          // before eis_device_add, which announces the device with the properties it has by then.
          if (!B.keymap_layout.empty()) {
            size_t size = 0;
            const int fd = keymap_fd(&size);
            if (fd >= 0) {
              eis_keymap* km = eis_device_new_keymap(dev, EIS_KEYMAP_TYPE_XKB, fd, size);
              eis_keymap_add(km);
              eis_keymap_unref(km);
              close(fd);
            }
          }
          eis_device_add(dev);
          // A new device starts out paused, and the client may send keys only once it is resumed.
          eis_device_resume(dev);
          eis_device_unref(dev);
        }
        break;
      case EIS_EVENT_KEYBOARD_KEY:
        // Records the raw evdev key code, not a symbol: a press of code 30 becomes "30 down",
        // whatever the keymap says.
        B.keys.push_back(std::to_string(eis_event_keyboard_get_key(ev)) +
                         (eis_event_keyboard_get_key_is_press(ev) ? " down" : " up"));
        break;
      case EIS_EVENT_FRAME:
        B.keys.emplace_back("frame");
        break;
      default:
        break;
    }
    eis_event_unref(ev);
  }
  // Keeps the watch on the descriptor; any other answer would remove it and later input would go
  // unseen.
  return G_SOURCE_CONTINUE;
}

// ---- sessions -------------------------------------------------------------------------

void session_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "Close") == 0) {
    auto it = B.sessions.find(path);
    if (it != B.sessions.end()) {
      g_dbus_connection_unregister_object(B.conn, it->second.registration);
      if (B.selection_session == path) B.selection_session.clear();
      B.sessions.erase(it);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

// Serves the properties of all the portal interfaces, so each reports version 2. The device types
// are bit flags: 1 for keyboard and 2 for pointer, 3 together. Start still grants no more than the
// keyboard.
GVariant* version_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                           gpointer) {
  if (g_strcmp0(prop, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(1 | 2);
  return g_variant_new_uint32(2);
}

const GDBusInterfaceVTable kSessionVTable = {session_call, version_property, nullptr, {}};

// Records the session and exports a Session object at the path the portal chose, so that the
// portal can close it there.
Session& new_session(const char* path, const char* kind, const char* app_id) {
  Session& s = B.sessions[path];
  s.kind = kind;
  s.app_id = app_id;
  s.registration = g_dbus_connection_register_object(B.conn, path, iface("org.freedesktop.impl.portal.Session"),
                                                     &kSessionVTable, nullptr, nullptr, nullptr);
  return s;
}

// Returns null both for an unknown path and for a session of the other kind, so a shortcuts
// session passed to a remote desktop method is treated as missing.
Session* find(const char* path, const char* kind) {
  auto it = B.sessions.find(path);
  return it != B.sessions.end() && it->second.kind == kind ? &it->second : nullptr;
}

// ---- the backend interfaces -------------------------------------------------------------

void shortcuts_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
  if (g_strcmp0(method, "CreateSession") == 0) {
    const gchar *handle, *session, *app_id;
    g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &app_id, nullptr);
    new_session(session, "shortcuts", app_id);
    return reply_response(inv, 0, nullptr);
  }
  if (g_strcmp0(method, "BindShortcuts") == 0) {
    const gchar *handle, *session, *parent;
    GVariant* list = nullptr;
    g_variant_get(params, "(&o&o@a(sa{sv})&s@a{sv})", &handle, &session, &list, &parent, nullptr);
    B.requests.push_back(std::string("BindShortcuts ") + parent);
    Session* s = find(session, "shortcuts");
    if (!s) {
      // The "@" in the format handed over a reference to the list, which has to be released on
      // this early return as well.
      g_variant_unref(list);
      return reply_response(inv, 2, nullptr);
    }
    // The desktop asks the user once per application.
    if (B.approved_shortcut_apps.insert(s->app_id).second) ++B.consents;
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // g_variant_iter_next gives a new reference to props on each turn, released at the end of the
    // body. The trigger points into props, so it must be copied and packed before that.
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
      // The answer when the application names no preferred trigger: the lookup leaves the variable
      // untouched if the key is missing or of another type.
      const gchar* trigger = "";
      g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
      B.shortcuts.emplace_back(s->app_id, id, trigger);
      s->bound.emplace_back(id);
      GVariantBuilder p;
      g_variant_builder_init(&p, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string(trigger));
      // Adding the inner builder by address ends and empties it, so it needs no cleanup of its
      // own.
      g_variant_builder_add(&out, "(sa{sv})", id, &p);
      g_variant_unref(props);
    }
    g_variant_unref(list);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&out));
    return reply_response(inv, 0, g_variant_builder_end(&results));
  }
  if (g_strcmp0(method, "ListShortcuts") == 0) return reply_response(inv, 0, nullptr);
}

// Recognizes the triple that Start hands out: the name "vesktest", version 1 and any value. The
// type is checked first because restore data comes from the caller's options, where a variant may
// hold anything, and g_variant_get demands an exact match.
bool is_restore_data(GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(suv)"))) return false;
  const gchar* who = nullptr;
  guint32 version = 0;
  g_variant_get(data, "(&su@v)", &who, &version, nullptr);
  return g_strcmp0(who, "vesktest") == 0 && version == 1;
}

void remote_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
  if (g_strcmp0(method, "CreateSession") == 0) {
    const gchar *handle, *session, *app_id;
    g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &app_id, nullptr);
    new_session(session, "remote", app_id);
    return reply_response(inv, 0, nullptr);
  }
  if (g_strcmp0(method, "SelectDevices") == 0) {
    const gchar *handle, *session, *app_id;
    GVariant* opts = nullptr;
    g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &app_id, &opts);
    Session* s = find(session, "remote");
    if (s) {
      // An option that is not given leaves its field as it was, so types stays 0 in a new session;
      // Start reads that as a request for the keyboard.
      g_variant_lookup(opts, "types", "u", &s->types);
      g_variant_lookup(opts, "persist_mode", "u", &s->persist_mode);
      GVariant* restore = g_variant_lookup_value(opts, "restore_data", nullptr);
      s->restored = is_restore_data(restore);
      if (restore) g_variant_unref(restore);
    }
    g_variant_unref(opts);
    return reply_response(inv, s ? 0 : 2, nullptr);
  }
  if (g_strcmp0(method, "Start") == 0) {
    const gchar *handle, *session, *app_id, *parent;
    g_variant_get(params, "(&o&o&s&s@a{sv})", &handle, &session, &app_id, &parent, nullptr);
    B.requests.push_back(std::string("Start ") + parent);
    Session* s = find(session, "remote");
    if (!s) return reply_response(inv, 2, nullptr);
    // Recognized restore data stands for a consent given earlier: no dialog is counted, and
    // --refuse-remote-desktop has no effect on such a session.
    if (!s->restored) {
      ++B.consents;  // the dialog
      if (B.refuse_remote_desktop) return reply_response(inv, 1, nullptr);
    }
    s->started = true;
    // Keeps only the keyboard bit. Types 3 (keyboard and pointer) gives 1, types 2 (pointer only)
    // gives 0, and types 0 (nothing asked) gives 1.
    const uint32_t devices = s->types ? s->types & 1u : 1u;
    GVariantBuilder r;
    g_variant_builder_init(&r, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&r, "{sv}", "devices", g_variant_new_uint32(devices));
    g_variant_builder_add(&r, "{sv}", "clipboard_enabled", g_variant_new_boolean(s->clipboard_requested));
    // Restore data goes out only if the session asked to persist. Passed to a later SelectDevices,
    // it satisfies is_restore_data and lets that session start without a dialog.
    if (s->persist_mode) {
      g_variant_builder_add(&r, "{sv}", "persist_mode", g_variant_new_uint32(s->persist_mode));
      g_variant_builder_add(&r, "{sv}", "restore_data",
                            g_variant_new("(suv)", "vesktest", 1u, g_variant_new_uint32(devices)));
    }
    return reply_response(inv, 0, g_variant_builder_end(&r));
  }
  if (g_strcmp0(method, "ConnectToEIS") == 0) {
    const gchar *session, *app_id;
    g_variant_get(params, "(&o&s@a{sv})", &session, &app_id, nullptr);
    Session* s = find(session, "remote");
    // Input is open only to a session whose Start was granted; a refused one never has started
    // set.
    if (!s || !s->started) {
      return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "not started");
    }
    const int fd = eis_backend_fd_add_client(B.receiver);
    if (fd < 0) return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no EIS client");
    // The list takes over the descriptor, so it is not closed here. The 0 in the "(h)" reply is an
    // index into this list, not a descriptor number.
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }
}

// Ends a transfer and answers the ReadClipboard call that began it. An unknown serial is ignored,
// and so is a second call for the same one, since the entry leaves the map first.
void finish_transfer(uint32_t serial, bool ok) {
  auto it = B.transfers.find(serial);
  if (it == B.transfers.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  B.transfers.erase(it);
  // The thread stops at end of file, so the writer must have closed its end of the pipe by now;
  // this waits until it has. The join comes before the close because the thread still reads from
  // read_fd, and before the use of text because the thread still appends to it.
  if (t->collect.joinable()) t->collect.join();
  if (t->read_fd >= 0) close(t->read_fd);
  if (ok) {
    g_dbus_method_invocation_return_value(t->reader, g_variant_new("(s)", t->text.c_str()));
  } else {
    g_dbus_method_invocation_return_dbus_error(t->reader, "org.freedesktop.DBus.Error.Failed",
                                               "the clipboard owner did not write the selection");
  }
}

void clipboard_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
  if (g_strcmp0(method, "RequestClipboard") == 0) {
    const gchar* session;
    g_variant_get(params, "(&o@a{sv})", &session, nullptr);
    if (Session* s = find(session, "remote")) s->clipboard_requested = true;
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  if (g_strcmp0(method, "SetSelection") == 0) {
    const gchar* session;
    g_variant_get(params, "(&o@a{sv})", &session, nullptr);
    // Tells the previous owner that it lost the selection. This must come before the assignment
    // below, which overwrites its path. A session that sets the selection again gets no signal.
    if (!B.selection_session.empty() && B.selection_session != session) {
      GVariantBuilder o;
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "session_is_owner", g_variant_new_boolean(FALSE));
      g_dbus_connection_emit_signal(B.conn, nullptr, kDesktopPath, "org.freedesktop.impl.portal.Clipboard",
                                    "SelectionOwnerChanged",
                                    g_variant_new("(oa{sv})", B.selection_session.c_str(), &o), nullptr);
    }
    B.selection_session = session;
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  if (g_strcmp0(method, "SelectionWrite") == 0) {
    const gchar* session;
    guint32 serial = 0;
    g_variant_get(params, "(&ou)", &session, &serial);
    auto it = B.transfers.find(serial);
    int fds[2];
    // The serial is checked first, so an unknown one creates no pipe.
    if (it == B.transfers.end() || pipe2(fds, O_CLOEXEC) != 0) {
      return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "unknown serial");
    }
    Transfer* t = it->second.get();
    t->read_fd = fds[0];
    // Reading on a thread keeps the main loop free while the owner writes. A pipe holds a limited
    // amount, so a large selection would block its writer if nobody read before
    // SelectionWriteDone.
    t->collect = std::thread([t] {
      char buf[4096];
      ssize_t n;
      while ((n = read(t->read_fd, buf, sizeof buf)) > 0) t->text.append(buf, static_cast<size_t>(n));
    });
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    // Drops our hold on the write end. End of file reaches the collect thread only when every copy
    // of that end is closed, so none may be kept here.
    g_object_unref(list);
    return;
  }
  if (g_strcmp0(method, "SelectionWriteDone") == 0) {
    const gchar* session;
    guint32 serial = 0;
    gboolean ok = FALSE;
    g_variant_get(params, "(&oub)", &session, &serial, &ok);
    // The waiting test is answered first, then the owner's own call.
    finish_transfer(serial, ok);
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // Reached by SelectionRead, which the XML declares but this backend does not serve.
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", "not in this backend");
}

// Sends the signal to each shortcuts session that bound the id; if none did, nothing is sent and
// the test's call still succeeds. The stamp is in milliseconds: 5123456 microseconds become 5123.
// As a default argument it is taken anew at each call.
void emit_shortcut(const char* member, const std::string& id, guint64 stamp = g_get_monotonic_time() / 1000) {
  for (auto& [path, s] : B.sessions) {
    if (s.kind != "shortcuts") continue;
    for (const auto& bound : s.bound) {
      if (bound != id) continue;
      g_dbus_connection_emit_signal(B.conn, nullptr, kDesktopPath, "org.freedesktop.impl.portal.GlobalShortcuts",
                                    member,
                                    g_variant_new("(ost@a{sv})", path.c_str(), id.c_str(),
                                                  stamp, empty_vardict()),
                                    nullptr);
    }
  }
}

// Ends every session of `kind` as a desktop does when its portal restarts or the user revokes
// the permission: the session says it closed, and is gone.
void end_sessions(const std::string& kind) {
  // The signal needs the path and the unregistering needs the id, so both come before the erase,
  // which returns the next valid iterator. Closed is sent from the session's own path, while it is
  // still exported.
  for (auto it = B.sessions.begin(); it != B.sessions.end();) {
    if (it->second.kind != kind) {
      ++it;
      continue;
    }
    g_dbus_connection_emit_signal(B.conn, nullptr, it->first.c_str(), "org.freedesktop.impl.portal.Session", "Closed",
                                  nullptr, nullptr);
    g_dbus_connection_unregister_object(B.conn, it->second.registration);
    if (B.selection_session == it->first) B.selection_session.clear();
    it = B.sessions.erase(it);
  }
}

void test_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
  if (g_strcmp0(method, "EndSessions") == 0) {
    const gchar* kind;
    g_variant_get(params, "(&s)", &kind);
    end_sessions(kind);
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  if (g_strcmp0(method, "Repeat") == 0) {
    // A held key's repeat as some desktops report it: a release and a press of the same time.
    const gchar* id;
    g_variant_get(params, "(&s)", &id);
    // Taken once and passed to both signals: two default stamps could fall in different
    // milliseconds.
    const auto stamp = static_cast<guint64>(g_get_monotonic_time() / 1000);
    emit_shortcut("Deactivated", id, stamp);
    emit_shortcut("Activated", id, stamp);
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  if (g_strcmp0(method, "Activate") == 0 || g_strcmp0(method, "Deactivate") == 0) {
    const gchar* id;
    g_variant_get(params, "(&s)", &id);
    emit_shortcut(g_strcmp0(method, "Activate") == 0 ? "Activated" : "Deactivated", id);
    return g_dbus_method_invocation_return_value(inv, nullptr);
  }
  if (g_strcmp0(method, "Keys") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& k : B.keys) g_variant_builder_add(&b, "s", k.c_str());
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
  }
  if (g_strcmp0(method, "Requests") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& r : B.requests) g_variant_builder_add(&b, "s", r.c_str());
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
  }
  if (g_strcmp0(method, "Consents") == 0) {
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", B.consents));
  }
  if (g_strcmp0(method, "Shortcuts") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
    for (const auto& [app, id, trigger] : B.shortcuts) {
      g_variant_builder_add(&b, "(sss)", app.c_str(), id.c_str(), trigger.c_str());
    }
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(sss))", &b));
  }
  if (g_strcmp0(method, "ReadClipboard") == 0) {
    const gchar* mime;
    g_variant_get(params, "(&s)", &mime);
    if (B.selection_session.empty()) {
      return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                        "nothing on the clipboard");
    }
    // The serial ties the steps together: SelectionTransfer carries it to the owner, which returns
    // it in SelectionWrite to get the pipe and in SelectionWriteDone to finish.
    const uint32_t serial = B.next_serial++;
    auto t = std::make_unique<Transfer>();
    // The call is left unanswered when this handler returns, and the main loop goes on to serve
    // the owner's calls. The test's call waits until finish_transfer replies.
    t->reader = inv;  // answered when the owner has written the selection
    B.transfers[serial] = std::move(t);
    g_dbus_connection_emit_signal(B.conn, nullptr, kDesktopPath, "org.freedesktop.impl.portal.Clipboard",
                                  "SelectionTransfer",
                                  g_variant_new("(osu)", B.selection_session.c_str(), mime, serial), nullptr);
  }
}

// Shared by the desktop path and the test path. The interface name alone decides the handler, so
// the object path is not looked at.
void desktop_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string i = interface;
  if (i == "org.freedesktop.impl.portal.GlobalShortcuts") return shortcuts_call(method, params, inv);
  if (i == "org.freedesktop.impl.portal.RemoteDesktop") return remote_call(method, params, inv);
  if (i == "org.freedesktop.impl.portal.Clipboard") return clipboard_call(method, params, inv);
  if (i == "org.vesk.test.Backend") return test_call(method, params, inv);
}

// There is no setter, as the XML declares its properties read-only.
const GDBusInterfaceVTable kDesktopVTable = {desktop_call, version_property, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) name = argv[++i];
    if (a == "--without-global-shortcuts") B.global_shortcuts = false;
    if (a == "--refuse-remote-desktop") B.refuse_remote_desktop = true;
    if (a == "--keymap" && i + 1 < argc) {
      const std::string k = argv[++i];
      const size_t colon = k.find(':');
      // Without a colon, find gives npos and substr takes the whole text: "de" sets only the
      // layout, while "de:neo" gives layout "de" and variant "neo".
      B.keymap_layout = k.substr(0, colon);
      if (colon != std::string::npos) B.keymap_variant = k.substr(colon + 1);
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "usage: portal_test_backend --name BUSNAME [options]\n");
    return 2;
  }
  GError* error = nullptr;
  B.info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  B.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!B.info || !B.conn) {
    std::fprintf(stderr, "portal_test_backend: %s\n", error ? error->message : "no bus");
    return 1;
  }
  B.receiver = eis_new(nullptr);
  // This receiver listens on no socket. Clients come in only through the descriptors that
  // ConnectToEIS creates.
  if (eis_setup_backend_fd(B.receiver) != 0) {
    std::fprintf(stderr, "portal_test_backend: cannot set up the EIS receiver\n");
    return 1;
  }
  g_unix_fd_add(eis_get_fd(B.receiver), G_IO_IN, on_eis, nullptr);

  std::vector<const char*> served = {"org.freedesktop.impl.portal.RemoteDesktop", "org.freedesktop.impl.portal.Clipboard"};
  // With --without-global-shortcuts the interface is not exported, so calls to it fail as they
  // would on a desktop that lacks it.
  if (B.global_shortcuts) served.push_back("org.freedesktop.impl.portal.GlobalShortcuts");
  for (const char* i : served) {
    if (!g_dbus_connection_register_object(B.conn, kDesktopPath, iface(i), &kDesktopVTable, nullptr, nullptr, &error)) {
      std::fprintf(stderr, "portal_test_backend: %s\n", error->message);
      return 1;
    }
  }
  g_dbus_connection_register_object(B.conn, kTestPath, iface("org.vesk.test.Backend"), &kDesktopVTable, nullptr,
                                    nullptr, nullptr);
  // The name last: whoever sees it owned finds every object in place.
  GVariant* owned = g_dbus_connection_call_sync(B.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays 0 if the call itself fails, so the one test below covers both a bus error and a name
  // that is not ours.
  guint32 result = 0;
  if (owned) {
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
  }
  // 1 means we are the primary owner. If another process holds the name, the bus answers 3 instead
  // of queueing us, and the backend stops rather than run unreachable under that name.
  if (result != 1) {
    std::fprintf(stderr, "portal_test_backend: cannot own %s\n", name.c_str());
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The bus going away ends the backend.
  g_signal_connect(B.conn, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer l) {
                     g_main_loop_quit(static_cast<GMainLoop*>(l));
                   }),
                   loop);
  // Handlers run only from here on; calls that arrive after the name was taken wait in the main
  // context until the loop starts.
  g_main_loop_run(loop);
  return 0;
}
